#include "platform/http/cookie_jar.h"

#include <gtest/gtest.h>

namespace quelt::platform::http {
namespace {

using namespace std::chrono_literals;

class JarTest : public ::testing::Test {
 protected:
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
  CookieJar jar{[this] { return now; }};

  void set(std::string_view url, std::vector<std::string> headers) {
    auto u = ParseURL(url).value();
    jar.SetCookies(EndpointOf(u).value(), RequestTarget(u), headers);
  }
  std::string get(std::string_view url) {
    auto u = ParseURL(url).value();
    return jar.CookieHeader(EndpointOf(u).value(), RequestTarget(u));
  }
};

TEST_F(JarTest, DomainRulesFollowThePublicSuffixList) {
  set("https://www.example.com/",
      {"parent=1; Domain=example.com", "dotted=2; Domain=.EXAMPLE.com", "host=3",
       "tld=4; Domain=com", "other=5; Domain=other.com", "child=6; Domain=a.www.example.com"});
  EXPECT_EQ(get("https://www.example.com/"), "parent=1; dotted=2; host=3");
  EXPECT_EQ(get("https://api.example.com/"), "parent=1; dotted=2");
  EXPECT_EQ(get("https://example.com/"), "parent=1; dotted=2");
  EXPECT_EQ(get("https://badexample.com/"), "");
  EXPECT_EQ(get("https://other.com/"), "");

  // Multi-label and private suffixes are refused as cookie domains too.
  set("https://shop.example.co.uk/", {"uk=1; Domain=co.uk", "ok=2; Domain=example.co.uk"});
  EXPECT_EQ(get("https://www.example.co.uk/"), "ok=2");
  EXPECT_EQ(get("https://another.co.uk/"), "");
  set("https://alice.github.io/", {"shared=1; Domain=github.io"});
  EXPECT_EQ(get("https://bob.github.io/"), "");

  // A host that is itself a public suffix keeps a cookie naming it, as a host-only cookie.
  set("http://localhost:8080/", {"local=1; Domain=localhost"});
  EXPECT_EQ(get("http://localhost:9090/"), "local=1");
  EXPECT_EQ(get("http://a.localhost/"), "");
}

TEST_F(JarTest, IPHostsGetHostOnlyCookies) {
  set("http://127.0.0.1:9000/", {"a=1", "b=2; Domain=127.0.0.1", "c=3; Domain=0.0.1"});
  EXPECT_EQ(get("http://127.0.0.1:9001/"), "a=1; b=2");
  EXPECT_EQ(get("http://127.0.0.2/"), "");
}

TEST_F(JarTest, PathsDefaultToTheRequestDirectoryAndOrderLongestFirst) {
  set("https://h.example/api/v1.0/auth?x=1",
      {"session=s", "root=r; Path=/", "deep=d; Path=/api/v1.0/pool"});
  EXPECT_EQ(get("https://h.example/api/v1.0/keepalive"), "session=s; root=r");
  EXPECT_EQ(get("https://h.example/api/v1.0/pool/connect"), "deep=d; session=s; root=r");
  EXPECT_EQ(get("https://h.example/api/v1.0x"), "root=r");
  EXPECT_EQ(get("https://h.example/"), "root=r");
}

TEST_F(JarTest, ExpiryReplacementAndRemoval) {
  set("https://h.example/",
      {"short=1; Max-Age=60", "dated=2; Expires=Wed, 21 Oct 2099 07:28:00 GMT",
       "both=3; Max-Age=10; Expires=Wed, 21 Oct 2099 07:28:00 GMT",
       "gone=4; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "session=5"});
  EXPECT_EQ(get("https://h.example/"), "short=1; dated=2; both=3; session=5");
  now += 11s;
  EXPECT_EQ(get("https://h.example/"), "short=1; dated=2; session=5");
  now += 50s;
  EXPECT_EQ(get("https://h.example/"), "dated=2; session=5");

  set("https://h.example/", {"session=new"});
  EXPECT_EQ(get("https://h.example/"), "dated=2; session=new");  // keeps its creation order
  set("https://h.example/", {"session=; Max-Age=0", "dated=x; Max-Age=-1"});
  EXPECT_EQ(get("https://h.example/"), "");
}

TEST_F(JarTest, SecureCookiesNeedASecureOrigin) {
  set("https://h.example/", {"sec=1; Secure; HttpOnly", "plain=2"});
  EXPECT_EQ(get("https://h.example/"), "sec=1; plain=2");
  EXPECT_EQ(get("http://h.example/"), "plain=2");
  set("http://h2.example/", {"sec=1; Secure", "__Secure-x=1", "__Host-y=1; Secure; Path=/"});
  EXPECT_EQ(get("https://h2.example/"), "");
  // Loopback counts as secure, so plain-HTTP test servers keep their session cookies.
  set("http://127.0.0.1:8000/", {"sec=1; Secure"});
  EXPECT_EQ(get("http://127.0.0.1:8000/"), "sec=1");

  set("https://h3.example/a/b", {"__Host-ok=1; Secure; Path=/", "__Host-nopath=1; Secure",
                                 "__Host-dom=1; Secure; Path=/; Domain=h3.example"});
  EXPECT_EQ(get("https://h3.example/"), "__Host-ok=1");
}

TEST_F(JarTest, MalformedHeadersAreIgnored) {
  std::string oversized(5000, 'x');
  oversized += "=1";
  set("https://h.example/",
      {"novalue", "=empty", "bad=1\r\nX-Injected: 1", oversized, "good=1; Max-Age=abc"});
  EXPECT_EQ(get("https://h.example/"), "good=1");
}

TEST(CookieDate, ReadsTheFormatsServersSend) {
  const auto expected = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  for (auto text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                    "Sun Nov  6 08:49:37 1994", "6 nov 1994 8:49:37"})
    EXPECT_EQ(ParseCookieDate(text), expected) << text;
  for (auto text : {"31 Feb 2020 00:00:00", "06 Nov 1994", "06 Nov 1994 24:00:00", "garbage"})
    EXPECT_FALSE(ParseCookieDate(text)) << text;
}

}  // namespace
}  // namespace quelt::platform::http
