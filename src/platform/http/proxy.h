// Proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower case):
// which proxy, if any, a request to a URL goes through. Loopback targets always go direct.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http/url.h"

namespace quelt::platform::http {

class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to `target`, or none for a direct connection. A proxy address
  // that does not parse is an error, not a silent direct connection.
  Result<std::optional<boost::urls::url>> ProxyFor(const Endpoint& target) const;

  bool empty() const { return httpProxy_.empty() && httpsProxy_.empty(); }

 private:
  struct Match {
    std::string host;  // leading "." when only subdomains match
    std::string port;  // empty: any port
    bool matchHost = false;
    std::optional<std::pair<boost::asio::ip::address, unsigned>> network;  // CIDR or single IP
  };
  bool useProxy(const Endpoint& target) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  bool all_ = false;
  std::vector<Match> matches_;
};

// Parses a proxy setting; a bare "host:port" means an http proxy.
Result<boost::urls::url> ParseProxyURL(std::string_view text);

}  // namespace quelt::platform::http
