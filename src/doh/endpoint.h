// Where DNS-over-HTTPS queries go: a public resolver by default, or the address and TLS name
// from QUELT_DOH_SERVER and QUELT_DOH_NAME, so tests and closed networks can point elsewhere.
#pragma once

#include <string>

namespace quelt::doh {

inline constexpr int defaultPoolSize = 10;    // idle connections kept per resolver address
inline constexpr int defaultLookupRetry = 5;  // request writes per lookup

inline constexpr const char* defaultServer = "1.1.1.1:443";
inline constexpr const char* defaultServerName = "cloudflare-dns.com";

struct ResolverEndpoint {
  std::string address;  // "ip:port"
  std::string name;     // TLS server name and host of the query URL
};

ResolverEndpoint CurrentEndpoint();

}  // namespace quelt::doh
