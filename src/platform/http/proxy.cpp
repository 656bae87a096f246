/*
 * Decides whether a request to an endpoint goes direct or through a proxy. The constructor turns
 * the exclusion list into Match entries once; ProxyFor then picks the setting by the target's tls
 * flag and lets useProxy check the target against those entries. The proxy address itself is
 * parsed only when it is needed, so a bad one shows up as an error from ProxyFor, not at
 * construction.
 */
#include "platform/http/proxy.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/net/address.h"
#include "platform/net/host_checks.h"

namespace quelt::platform::http {

namespace urls = boost::urls;

namespace {

// A variable that is set but empty counts as unset, so the lookup goes on to the second name.
std::string env(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

bool inNetwork(const boost::asio::ip::address& ip,
               const std::pair<boost::asio::ip::address, unsigned>& net) {
  auto toV6 = [](const boost::asio::ip::address& a) {
    return a.is_v6() ? a.to_v6()
                     : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4());
  };
  if (ip.is_v4() != net.first.is_v4() &&
      !(ip.is_v6() && ip.to_v6().is_v4_mapped() && net.first.is_v4()))
    return false;
  const auto a = toV6(ip).to_bytes();
  const auto b = toV6(net.first).to_bytes();
  // Both sides are compared as 128 bits, where an IPv4 address sits behind a 96-bit mapped prefix:
  // a /8 becomes 8 + 96 = 104 bits.
  const unsigned bits = net.first.is_v4() ? net.second + 96 : net.second;
  for (unsigned i = 0; i < 128; ++i) {
    if (i >= bits) return true;
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<urls::url> ParseProxyURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority()) {
    const std::string prefixed = "http://" + std::string(text);
    auto withScheme = urls::parse_uri(prefixed);
    if (withScheme && !withScheme->encoded_host().empty()) return urls::url(*withScheme);
    return Error("invalid proxy address \"" + std::string(text) + "\"");
  }
  urls::url u(*parsed);
  if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https)
    return Error("proxy scheme \"" + std::string(u.scheme()) + "\" not supported");
  if (u.encoded_host().empty()) return Error("invalid proxy address \"" + std::string(text) + "\"");
  return u;
}

ProxyConfig::ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : httpProxy_(TrimSpace(httpProxy)), httpsProxy_(TrimSpace(httpsProxy)) {
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string entry = AsciiLower(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // The rest of the list no longer matters: useProxy looks at all_ before it looks at matches_.
    if (entry == "*") {
      all_ = true;
      return;
    }
    Match m;
    if (auto cidr = net::ParseCIDR(entry)) {
      m.network = *cidr;
      matches_.push_back(std::move(m));
      continue;
    }
    // Whole addresses are tried before the port is split off, since the colons of a bare IPv6
    // address are not port separators.
    if (auto ip = net::ParseIP(entry)) {
      m.network = std::pair{*ip, ip->is_v4() ? 32u : 128u};
      matches_.push_back(std::move(m));
      continue;
    }
    std::string host = entry;
    if (auto split = net::SplitHostPort(entry); split) {
      host = split->first;
      m.port = split->second;
      if (auto ip = net::ParseIP(host)) {
        m.network = std::pair{*ip, ip->is_v4() ? 32u : 128u};
        matches_.push_back(std::move(m));
        continue;
      }
    }
    // Names are stored with a leading dot. "*.example.com" becomes ".example.com" for subdomains
    // only; "example.com" becomes the same text but with matchHost set, so the name itself matches
    // too.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host == ".") continue;
    if (host.front() != '.') {
      m.matchHost = true;
      host.insert(0, ".");
    }
    m.host = std::move(host);
    matches_.push_back(std::move(m));
  }
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(env("HTTP_PROXY", "http_proxy"), env("HTTPS_PROXY", "https_proxy"),
                     env("NO_PROXY", "no_proxy"));
}

bool ProxyConfig::useProxy(const Endpoint& target) const {
  if (net::IsLoopbackHost(target.host)) return false;
  if (all_) return false;
  std::string host = AsciiLower(target.host);
  // "example.com." and "example.com" are the same host; list entries lost their final dot in the
  // constructor as well.
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string port = std::to_string(target.port);
  const auto ip = net::ParseIP(host);
  for (const auto& m : matches_) {
    if (m.network) {
      if (ip && inNetwork(*ip, *m.network) && (m.port.empty() || m.port == port)) return false;
      continue;
    }
    if (ip) continue;
    // The stored dot keeps the match on a label boundary: "api.example.com" ends with
    // ".example.com", "myexample.com" does not.
    const bool suffix = host.size() > m.host.size() && host.ends_with(m.host);
    if (suffix || (m.matchHost && host == m.host.substr(1)))
      if (m.port.empty() || m.port == port) return false;
  }
  return true;
}

Result<std::optional<urls::url>> ProxyConfig::ProxyFor(const Endpoint& target) const {
  const std::string& setting = target.tls ? httpsProxy_ : httpProxy_;
  // A target that goes direct returns before the setting is parsed, so a malformed proxy address
  // does not stop it.
  if (setting.empty() || !useProxy(target)) return std::optional<urls::url>{};
  auto u = ParseProxyURL(setting);
  if (!u) return u.error();
  return std::optional<urls::url>{std::move(*u)};
}

}  // namespace quelt::platform::http
