#include "hubs/rule_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quelt::hubs {
namespace {

HttpService site() {
  HttpService s;
  s.Domain = "site.test";
  s.Destination = "127.0.0.1";
  s.Port = 8080;
  return s;
}

std::string refusal(const HttpService& s) {
  auto checked = CheckRuleValues(s);
  return checked ? std::string() : checked.error().text();
}

TEST(CheckRuleValues, RefusesHttpRulesThatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(HttpService&)> change;
    std::string refused;  // empty: accepted
  } cases[] = {
      {"plain site", [](HttpService&) {}, ""},
      {"upstream", [](HttpService& s) { s.UpstreamURL = "HTTPS://127.0.0.1:8443/app"; }, ""},
      {"redirect", [](HttpService& s) { s.RedirectURL = "https://other.test"; }, ""},
      {"line feed in host header",
       [](HttpService& s) { s.RewriteHost = "a.test\r\nX-Injected: 1"; },
       R"(host header "a.test\r\nX-Injected: 1" cannot hold line breaks or NUL characters)"},
      {"line feed in destination", [](HttpService& s) { s.Destination = "127.0.0.1\nx"; },
       R"(destination "127.0.0.1\nx" cannot hold line breaks or NUL characters)"},
      {"NUL in web root", [](HttpService& s) { s.WebRoot = std::string("/srv\0x", 6); },
       R"(web root "/srv\x00x" cannot hold line breaks or NUL characters)"},
      {"line feed in a firewall network",
       [](HttpService& s) {
         s.Firewall.push_back({1, "allow", "10.0.0.0/8\n"});
       },
       R"(firewall network "10.0.0.0/8\n" cannot hold line breaks or NUL characters)"},
      {"line feed in the log-in page title",
       [](HttpService& s) {
         s.AuthPageOpts = AuthPageOptions{"a\nb", "", ""};
       },
       R"(log-in page title "a\nb" cannot hold line breaks or NUL characters)"},
      {"file upstream", [](HttpService& s) { s.UpstreamURL = "file:///etc/passwd"; },
       R"(invalid upstream URL "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"upstream without a host", [](HttpService& s) { s.UpstreamURL = "http:///x"; },
       R"(invalid upstream URL "http:///x": http: no Host in request URL)"},
      {"redirect without a host", [](HttpService& s) { s.RedirectURL = "other.test/path"; },
       R"(invalid redirect URL "other.test/path": no host in "other.test/path")"},
      {"redirect to another scheme", [](HttpService& s) { s.RedirectURL = "ftp://other.test"; },
       R"(invalid redirect URL "ftp://other.test": unsupported protocol scheme "ftp")"},
      {"redirect with an empty host", [](HttpService& s) { s.RedirectURL = "https:///p"; },
       R"(invalid redirect URL "https:///p": no host in "https:///p")"},
  };
  for (const auto& c : cases) {
    HttpService s = site();
    c.change(s);
    EXPECT_EQ(refusal(s), c.refused) << c.name;
  }
}

TEST(CheckRuleValues, CertificateContentsMayHoldLineBreaks) {
  HttpService s = site();
  s.CA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  s.PrivateKey = "TUlJQgo=\r\n";
  EXPECT_EQ(refusal(s), "");
}

TEST(CheckRuleValues, RefusesLineBreaksInPortRulesAndMaps) {
  PortService port;
  port.Destination = "127.0.0.1";
  EXPECT_TRUE(CheckRuleValues(port));
  port.Destination = "127.0.0.1\r";
  EXPECT_FALSE(CheckRuleValues(port));

  PortMap map;
  map.Transport = "tcp";
  map.Destination = "db.internal";
  EXPECT_TRUE(CheckRuleValues(map));
  map.Label = "db\n";
  auto checked = CheckRuleValues(map);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), R"(label "db\n" cannot hold line breaks or NUL characters)");
}

TEST(RedirectOrigin, KeepsSchemeAndHost) {
  EXPECT_EQ(RedirectOrigin("HTTP://Other.test:8080/x?q=1").value(), "http://Other.test:8080");
  EXPECT_EQ(RedirectOrigin("https://[::1]/").value(), "https://[::1]");
  EXPECT_FALSE(RedirectOrigin("ftp://other.test/"));
  EXPECT_FALSE(RedirectOrigin("http://bad host/"));
  EXPECT_FALSE(RedirectOrigin(""));
}

}  // namespace
}  // namespace quelt::hubs
