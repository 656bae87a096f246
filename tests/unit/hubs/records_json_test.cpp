#include <gtest/gtest.h>

#include "hubs/http_service.h"
#include "hubs/port_map.h"
#include "hubs/port_service.h"

namespace quelt::hubs {
namespace {

namespace json = vadrel::encoding::json;

TEST(HttpService, MinimalRuleWritesOnlyAlwaysWrittenKeys) {
  HttpService s;
  s.Domain = "a.example.com";
  s.Inspect = true;  // in memory only
  EXPECT_EQ(json::Marshal(json::ToJson(s)),
            R"({"domain":"a.example.com","secure":false,"defaultDoc":""})");
}

TEST(HttpService, FullRuleKeepsKeyOrderAndRoundTrips) {
  const std::string text =
      R"({"domain":"d","secure":true,"destination":"127.0.0.1","port":8080,"tls":8443,)"
      R"("webRoot":"/srv","useLetsEnc":true,"ca":"certs/d/ca.pem","privateKey":"certs/d/key.pem",)"
      R"("firewall":[{"sequence":1,"action":"allow","network":"10.0.0.0/8"}],"redirect":true,)"
      R"("password":"h1","requires2FA":true,"otp":"S","basicHttpAuth":"h2",)"
      R"("redirectURL":"https://x","rewriteHost":"h","upstreamURL":"http://u",)"
      R"("insecureUpstream":true,"defaultDoc":"/index.html",)"
      R"("authPageOpts":{"title":"T","logoURL":"L","siteURL":"S"}})";
  HttpService s;
  ASSERT_TRUE(json::FromJson(json::Json::parse(text), s));
  EXPECT_EQ(s.Firewall.size(), 1u);
  EXPECT_EQ(s.Tls, 8443);
  EXPECT_FALSE(s.Inspect);
  EXPECT_EQ(json::Marshal(json::ToJson(s)), text);
}

// The domain becomes a folder under certs/ and a name the server serves.
TEST(HttpService, ValidDomains) {
  for (const char* d : {"a.test", "a", "x-y_z.example.com", "*.example.com", "1.2.3.4"})
    EXPECT_TRUE(ValidDomain(d)) << d;
  for (std::string_view d : std::initializer_list<std::string_view>{
           "", "*", "*.", "**.a", "a.*.b", "a*.test", ".", "..", "a..b", ".a", "a.", "../../tmp/x",
           "a/b", "a\\b", "a:80", "a b", "A.test", "a\xff" "b", std::string_view("a\0b", 3)})
    EXPECT_FALSE(ValidDomain(d)) << d;
  EXPECT_TRUE(ValidDomain(std::string(63, 'a') + ".test"));
  EXPECT_FALSE(ValidDomain(std::string(64, 'a') + ".test"));
}

TEST(HttpService, TlsModeFollowsTheOrderOfTheFields) {
  struct Case {
    bool auto_;
    const char* ca;
    const char* key;
    int tls;
    TlsMode want;
  };
  const Case cases[] = {
      {true, "ca.pem", "key.pem", 443, TlsMode::Auto},
      {false, "ca.pem", "key.pem", 443, TlsMode::Custom},
      {false, "ca.pem", "", 443, TlsMode::Passthrough},
      {false, "", "key.pem", 0, TlsMode::None},
      {false, "", "", 0, TlsMode::None},
  };
  for (const auto& c : cases) {
    HttpService s;
    s.UseLetsEnc = c.auto_, s.CA = c.ca, s.PrivateKey = c.key, s.Tls = c.tls;
    EXPECT_EQ(TlsModeOf(s), c.want) << c.ca << "/" << c.key << "/" << c.tls;
  }
}

TEST(PortRecords, KeysAndOmission) {
  PortService p;
  p.Port = 30001;
  EXPECT_EQ(json::Marshal(json::ToJson(p)), R"({"port":30001,"destination":"","dstPort":0})");
  PortService big;
  auto r = json::FromJson(json::Json::parse(R"({"port":65536})"), big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(number 65536 out of range for key "port" of type uint16)");

  PortMap m;
  m.ListenPort = 5432, m.DstPort = 5432, m.Destination = "db", m.Transport = "tcp";
  EXPECT_EQ(json::Marshal(json::ToJson(m)),
            R"({"port":5432,"dstPort":5432,"destination":"db","transport":"tcp"})");
  m.Label = "pg", m.Http = true, m.Cache = CacheOpts{0, 10, 0, 0};
  EXPECT_EQ(json::Marshal(json::ToJson(m)),
            R"({"port":5432,"dstPort":5432,"destination":"db","transport":"tcp","label":"pg",)"
            R"("http":true,"cache":{"maxLen":10}})");
}

}  // namespace
}  // namespace quelt::hubs
