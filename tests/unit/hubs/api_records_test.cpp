/*
 * Fixes the JSON that the hub API's requests are written as and its replies are read from, then
 * checks how the pool refusal error is recognised. Requests are compared as exact text, so key
 * order and spelling count. Replies are decoded from literals, including some with missing keys,
 * nulls and numbers out of range.
 */
#include "hubs/api_records.h"

#include <gtest/gtest.h>

#include "hubs/pool_errors.h"

namespace quelt::hubs {
namespace {

namespace json = vadrel::encoding::json;

TEST(ServerApiRecords, RequestsWriteEveryKeyInOrder) {
  // Fields left unset are still written, as empty strings or false, and not omitted.
  AuthRequest onlyKey;
  onlyKey.Key = "k";
  EXPECT_EQ(json::Marshal(json::ToJson(onlyKey)),
            R"({"key":"k","version":"","os":"","arch":"","updated":false})");
  // The two keys differ in case, and the exact comparison holds them to that spelling.
  EXPECT_EQ(json::Marshal(json::ToJson(EditTunRequest{"a", "b"})),
            R"({"Name":"a","hostname":"b"})");
  EXPECT_EQ(json::Marshal(json::ToJson(RegisterRequest{"t", "i", "h", "n"})),
            R"({"token":"t","id":"i","hostname":"h","name":"n"})");
  EXPECT_EQ(json::Marshal(json::ToJson(PortRequest{65535})), R"({"port":65535})");

  RelayRequest relay;
  // The three lists show the three outcomes: a filled list, a present but empty one written as [],
  // and one never set, written as null.
  relay.Ports.emplace();  // present but empty
  auto rule = std::make_shared<HttpService>();
  rule->Domain = "a.test";
  relay.Https = std::vector{rule};
  EXPECT_EQ(json::Marshal(json::ToJson(relay)),
            R"({"https":[{"domain":"a.test","secure":false,"defaultDoc":""}],"ports":[],)"
            R"("portmaps":null})");
}

TEST(ServerApiRecords, AuthReplyWithAndWithoutPreviousSession) {
  AuthResponse r;
  ASSERT_TRUE(json::FromJson(
      Json::parse(R"({"status":true,"message":"","poolSize":4,"bandwidth":true,"previous":null})"),
      r));
  EXPECT_EQ(r.PoolSize, 4);
  EXPECT_TRUE(r.Bandwidth);
  EXPECT_FALSE(r.Previous);

  // This reply lacks "message" and "bandwidth", so missing keys are not an error. The record is
  // reused from above, so the session checked below can only come from this text.
  ASSERT_TRUE(json::FromJson(Json::parse(R"({"status":true,"poolSize":2,"previous":{
      "host":"192.0.2.7","established":"2024-05-01T10:00:00.5+02:00","uptime":1500000000,
      "client":{"Version":"v1","OS":"linux","Arch":"amd64"}}})"),
                             r));
  ASSERT_TRUE(r.Previous);
  EXPECT_EQ(r.Previous->Host, "192.0.2.7");
  EXPECT_EQ(r.Previous->Uptime, 1500000000);
  EXPECT_EQ(r.Previous->Client.OS, "linux");
  // The half second and the +02:00 offset survive as received; the time is not converted to UTC,
  // which would read 08:00:00.5.
  EXPECT_EQ(r.Previous->Established.Format(), "2024-05-01T10:00:00.5+02:00");

  AuthResponse bad;
  auto wrong = json::FromJson(Json::parse(R"({"status":"yes"})"), bad);
  ASSERT_FALSE(wrong);
  // The error has to name the offending key, so that a bad reply can be traced to its field.
  EXPECT_NE(wrong.error().text().find("status"), std::string::npos) << wrong.error().text();
  EXPECT_FALSE(json::FromJson(Json::parse(R"({"poolSize":1.5})"), bad));
}

TEST(ServerApiRecords, RelayReplyReadsPerRuleResults) {
  RelayResponse r;
  ASSERT_TRUE(json::FromJson(Json::parse(R"({"status":true,"https":[{"http":{"domain":"a.test"},
      "status":false,"domainUnverified":true,"planLimitation":false,"message":"verify it"}],
      "ports":[{"port":20001,"status":true,"message":""}],
      "portmaps":[{"port":8000,"status":true,"warning":true,"message":"w"}]})"),
                             r));
  // Stops here on a wrong size, because the indexing below is unchecked.
  ASSERT_EQ(r.Https.size(), 1u);
  EXPECT_EQ(r.Https[0].Http.Domain, "a.test");
  // A rule can be refused with its own reason while the reply's overall status is true, so callers
  // must look at the individual results.
  EXPECT_TRUE(r.Https[0].DomainUnverified);
  EXPECT_EQ(r.Https[0].Message, "verify it");
  EXPECT_EQ(r.Ports.at(0).Port, 20001);
  EXPECT_TRUE(r.PortMaps.at(0).Warning);

  PortMgmtResponse port;
  // 70000 exceeds 65535, the highest port, and must be refused; cut to 16 bits it would pass as
  // 4464.
  EXPECT_FALSE(json::FromJson(Json::parse(R"({"port":70000})"), port));
}

TEST(PoolErrors, RefusalIsRecognisedByItsCodeAcrossWrapping) {
  EXPECT_EQ(MaxPoolConnErr.text(), "could not establish data connection for pool");
  EXPECT_TRUE(IsMaxPoolConnErr(MaxPoolConnErr));
  // Wrapping adds context to the message but keeps the code, so the refusal is still recognised.
  EXPECT_TRUE(IsMaxPoolConnErr(Error::context("pool", MaxPoolConnErr)));
  // The same text without the code does not match, so rebuilding the error from its message would
  // lose its identity.
  EXPECT_FALSE(IsMaxPoolConnErr(Error("could not establish data connection for pool")));
}

}  // namespace
}  // namespace quelt::hubs
