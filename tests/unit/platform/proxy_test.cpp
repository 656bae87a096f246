#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quelt::platform::http {
namespace {

Endpoint endpoint(std::string_view url) {
  return EndpointOf(ParseURL(url).value()).value();
}

std::string proxyFor(const ProxyConfig& config, std::string_view url) {
  auto p = config.ProxyFor(endpoint(url));
  if (!p) return "error: " + p.error().text();
  return *p ? std::string((*p)->buffer()) : "direct";
}

TEST(Proxy, ChoosesBySchemeAndNoProxy) {
  ProxyConfig config("proxy.lan:3128", "https://secure.lan:8443",
                     "internal.example, .corp.example, *.wild.example, 10.0.0.0/8, 192.168.1.5, "
                     "ports.example:8080, [2001:db8::1]:443");
  struct Case {
    std::string_view url, expect;
  } cases[] = {
      {"http://example.com/", "http://proxy.lan:3128"},
      {"https://example.com/", "https://secure.lan:8443"},
      {"https://internal.example/", "direct"},
      {"https://api.internal.example/", "direct"},
      {"https://xinternal.example/", "https://secure.lan:8443"},
      {"https://corp.example/", "https://secure.lan:8443"},  // ".corp" matches subdomains only
      {"https://a.corp.example/", "direct"},
      {"https://wild.example/", "https://secure.lan:8443"},
      {"https://a.wild.example/", "direct"},
      {"http://10.20.30.40/", "direct"},
      {"http://11.0.0.1/", "http://proxy.lan:3128"},
      {"http://192.168.1.5:81/", "direct"},
      {"http://ports.example:8080/", "direct"},
      {"http://ports.example/", "http://proxy.lan:3128"},
      {"https://[2001:db8::1]/", "direct"},
      {"https://[2001:db8::1]:8443/", "https://secure.lan:8443"},
      // Loopback never goes through a proxy.
      {"http://127.0.0.1:9000/", "direct"},
      {"https://localhost/", "direct"},
      {"https://[::1]:4443/", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFor(config, c.url), c.expect) << c.url;
}

TEST(Proxy, StarAndEmptySettings) {
  EXPECT_EQ(proxyFor(ProxyConfig("p:1", "p:1", "*"), "https://example.com/"), "direct");
  EXPECT_EQ(proxyFor(ProxyConfig("p:1", "", ""), "https://example.com/"), "direct");
  EXPECT_EQ(proxyFor(ProxyConfig("", "socks5://s:1080", ""), "https://example.com/"),
            "error: proxy scheme \"socks5\" not supported");
}

TEST(Proxy, UpperCaseEnvironmentWins) {
  ::setenv("HTTPS_PROXY", "http://upper:1", 1);
  ::setenv("https_proxy", "http://lower:1", 1);
  ::setenv("no_proxy", "skip.example", 1);
  ::unsetenv("NO_PROXY");
  auto config = ProxyConfig::FromEnvironment();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(proxyFor(config, "https://example.com/"), "http://upper:1");
  EXPECT_EQ(proxyFor(config, "https://skip.example/"), "direct");
}

}  // namespace
}  // namespace quelt::platform::http
