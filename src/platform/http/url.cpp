/*
 * Turns URL text into what a client needs to connect and to write its request. ParseURL accepts
 * absolute http and https URLs and returns an owning copy; EndpointOf then derives a normalised
 * host and port from a view, and RequestTarget the path and query. EndpointOf repeats the scheme
 * and host checks, so it also holds for views that did not come through ParseURL.
 */
#include "platform/http/url.h"

#include <boost/url/parse.hpp>

#include "platform/ascii.h"
#include "platform/net/address.h"
#include "platform/net/host_checks.h"

namespace quelt::platform::http {

namespace urls = boost::urls;

// The port is dropped only if it fits the scheme: https on 443 gives "example.com", while http on
// 443 keeps its port. An IPv6 host is stored bare, so a colon in it means brackets are needed:
// "::1" becomes "[::1]".
std::string Endpoint::hostHeader() const {
  const bool defaultPort = (tls && port == 443) || (!tls && port == 80);
  if (defaultPort) return host.find(':') == std::string::npos ? host : "[" + host + "]";
  return authority();
}

std::string Endpoint::authority() const {
  return net::JoinHostPort(host, port);
}

Result<urls::url> ParseURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Error::context("parse \"" + std::string(text) + "\"", Error(parsed.error()));
  // The parse result only refers to `text`; this copy owns its characters and may outlive it.
  urls::url u(*parsed);
  if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https)
    return Error("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  if (!u.has_authority() || u.encoded_host().empty()) return Error("http: no Host in request URL");
  // The parser ends a port at its first non-digit and takes the rest as a rootless path
  // ("h:80x/" would be port 80 and path "x/"): such a port is no port.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    auto rest = u.encoded_path();
    return Error("parse \"" + std::string(text) + "\": invalid port \":" + std::string(u.port()) +
                 std::string(rest.substr(0, rest.find('/'))) + "\" after host");
  }
  return u;
}

Result<Endpoint> EndpointOf(const urls::url_view& u) {
  Endpoint e;
  e.tls = u.scheme_id() == urls::scheme::https;
  if (!e.tls && u.scheme_id() != urls::scheme::http)
    return Error("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  e.scheme = e.tls ? "https" : "http";
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      e.host = u.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      // Printing the parsed address gives one spelling for equal addresses, so endpoints compare
      // equal however the URL wrote them.
      e.host = u.host_ipv6_address().to_string();
      break;
    case urls::host_type::name:
      e.host = AsciiLower(u.host_name());
      break;
    default:
      return Error("unsupported host \"" + std::string(u.encoded_host()) + "\"");
  }
  if (e.host.empty()) return Error("http: no Host in request URL");
  // Tests the decoded name, so an escaped separator is caught as well: "a%2Fb" has become "a/b" by
  // now.
  for (unsigned char c : e.host)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '@')
      return Error("invalid host \"" + std::string(u.encoded_host()) + "\"");
  if (u.has_port() && !u.port().empty()) {
    auto port = net::ParsePort(u.port());
    if (!port || *port == 0) return Error("invalid port \"" + std::string(u.port()) + "\"");
    e.port = *port;
  } else {
    e.port = e.tls ? 443 : 80;
  }
  return e;
}

std::string RequestTarget(const urls::url_view& u) {
  std::string target(u.encoded_path());
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (u.has_query()) {
    target += '?';
    target += u.encoded_query();
  }
  return target;
}

std::string Redacted(const urls::url_view& u) {
  urls::url copy(u);
  copy.remove_userinfo();
  copy.remove_fragment();
  return std::string(copy.buffer());
}

}  // namespace quelt::platform::http
