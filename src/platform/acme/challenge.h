// The challenge side of an ACME order: the providers that make a challenge answerable (present
// it, then clean it up), the key authorization they publish, and the self-signed certificate
// that proves control of a name during a TLS handshake with "acme-tls/1".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/openssl_ptr.h"

namespace quelt::platform::acme {

inline constexpr std::string_view HTTP01 = "http-01";
inline constexpr std::string_view TLSALPN01 = "tls-alpn-01";
inline constexpr std::string_view DNS01 = "dns-01";
inline constexpr std::string_view ACMETLS1Protocol = "acme-tls/1";

// Makes one challenge answerable while the CA validates it.
class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  virtual boost::asio::awaitable<Result<void>> CleanUp(std::string domain, std::string token,
                                                       std::string keyAuth) = 0;
  virtual boost::asio::awaitable<Result<void>> Present(std::string domain, std::string token,
                                                       std::string keyAuth) = 0;
};

using ProviderPtr = std::shared_ptr<ChallengeProvider>;
// The providers of one order by challenge type; an order only takes the types it holds.
using Solvers = std::map<std::string, ProviderPtr, std::less<>>;

// The token, ".", and the account key's thumbprint.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

struct ChallengeCertificate {
  std::string der;
  ssl::SharedPkey key;
};

// A self-signed certificate for `domain` (an IP literal becomes an IP address name) that carries
// the critical acmeIdentifier extension with the SHA-256 digest of the key authorization.
Result<ChallengeCertificate> TLSALPN01ChallengeCert(std::string_view domain,
                                                    std::string_view keyAuth);

// The digest a TLS-ALPN-01 certificate carries, or empty when it has no acmeIdentifier.
std::string ACMEIdentifierDigest(X509* cert);

}  // namespace quelt::platform::acme
