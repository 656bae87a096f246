#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace quelt::platform::http {
namespace {

TEST(Url, EndpointsOfUrls) {
  struct Case {
    std::string_view url, host;
    uint16_t port;
    bool tls;
    std::string_view hostHeader, authority, target;
  } cases[] = {
      {"https://Example.COM/api/v1.0/auth", "example.com", 443, true, "example.com",
       "example.com:443", "/api/v1.0/auth"},
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, false, "127.0.0.1:8080", "127.0.0.1:8080", "/"},
      {"https://[::1]:8443/x?a=b&c", "::1", 8443, true, "[::1]:8443", "[::1]:8443", "/x?a=b&c"},
      {"https://[::1]/", "::1", 443, true, "[::1]", "[::1]:443", "/"},
      {"http://host:80/dns-query?name=a%20b", "host", 80, false, "host", "host:80",
       "/dns-query?name=a%20b"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    auto e = EndpointOf(*u);
    ASSERT_TRUE(e) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->hostHeader(), c.hostHeader) << c.url;
    EXPECT_EQ(e->authority(), c.authority) << c.url;
    EXPECT_EQ(RequestTarget(*u), c.target) << c.url;
  }
}

TEST(Url, RefusesWhatCannotBeDialled) {
  for (auto bad :
       {"ftp://example.com/", "example.com/path", "http:///path", "https://h:0/",
        "https://h:99999/", "not a url", "http://a%0d%0ab/", "http://h:port", "http://h:80x/"})
    EXPECT_FALSE(ParseURL(bad) && EndpointOf(*ParseURL(bad))) << bad;
}

TEST(Url, RedactedDropsUserInfo) {
  EXPECT_EQ(Redacted(ParseURL("http://user:secret@proxy:3128/#frag").value()),
            "http://proxy:3128/");
}

}  // namespace
}  // namespace quelt::platform::http
