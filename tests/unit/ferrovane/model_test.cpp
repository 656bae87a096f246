/*
 * Checks the records exchanged with the service: their display text, their derived properties, and
 * their JSON form in both directions. Most tests fill a record by hand or from JSON and compare
 * exact strings, so rounding, key order and escaping are part of what is fixed here. Tables hold
 * the values on either side of a limit, where a change of behaviour would show first.
 */
#include <gtest/gtest.h>

#include "ferrovane/api_records.h"
#include "ferrovane/byte_size.h"
#include "ferrovane/domain.h"
#include "ferrovane/plan_type.h"
#include "ferrovane/server.h"
#include "ferrovane/software.h"
#include "ferrovane/tunnel.h"
#include "ferrovane/user.h"

namespace quelt::ferrovane {
namespace {

namespace json = vadrel::encoding::json;

TEST(TextFunctions, UptimeOfServersAndTunnels) {
  // The unit is chosen from the whole seconds before rounding, so 3599 stays in minutes and 59.98
  // prints as "60.0 min", while 3600 moves on to hours. The same happens at 86399, one second
  // short of a day.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 secs"},       {59, "59 secs"},     {60, "1.0 min"},
      {90, "1.5 min"},     {3599, "60.0 min"},  {3600, "1.0 hrs"},
      {86399, "24.0 hrs"}, {86400, "1.0 days"}, {10 * 86400 + 43200, "10.5 days"},
  };
  for (const auto& [seconds, want] : cases) {
    Server s;
    s.Uptime = seconds;
    Tunnel t;
    t.Uptime = seconds;
    EXPECT_EQ(s.UptimeString(), want) << seconds;
    EXPECT_EQ(t.UptimeString(), want) << seconds;
  }
  ServerState state;
  // This uptime is in nanoseconds, not seconds, and is cut to whole hours: 7 h 59 min gives 7. The
  // LL suffix keeps the product from overflowing int.
  state.Uptime = 7LL * 3600 * 1000 * 1000 * 1000 + 59LL * 60 * 1000 * 1000 * 1000;
  EXPECT_EQ(state.UptimeHours(), "7 hours");
}

TEST(TextFunctions, ByteSizesInPowersOfThousand) {
  // The unit is picked before rounding here too, so 999999 bytes give 999.999 KB, printed as
  // "1000.00 KB". TB is the largest unit, so 18e18 bytes print as 18000000 TB; that literal is
  // unsigned because it exceeds the signed 64-bit range.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {999, "999.00 B"},
      {1000, "1.00 KB"},
      {1500, "1.50 KB"},
      {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"},
      {2'500'000'000, "2.50 GB"},
      {1'000'000'000'000, "1.00 TB"},
      {18'000'000'000'000'000'000u, "18000000.00 TB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ByteSize(bytes).String(), want) << bytes;
  EXPECT_EQ(ByteSize(1500).Units().unit, "KB");
  EXPECT_DOUBLE_EQ(ByteSize(1500).Units().value, 1.5);
}

TEST(PlanType, NamesAndAllowances) {
  // The logs column is checked against both SupportsAccessLogs and SupportsFW, which agree for all
  // the listed plans.
  struct Case {
    std::uint16_t value;
    const char* name;
    bool paid, annual, valid, logs, subdomains;
  };
  // Values 0 and 10 both read as "None" and are invalid, yet they report subdomain support: Free
  // is the one row without it. Code that grants subdomains therefore cannot take this answer as
  // proof of a valid plan.
  const Case cases[] = {
      {0, "None", false, false, false, false, true},
      {1, "Free", false, false, true, false, false},
      {2, "Basic", true, false, true, false, true},
      {3, "Pro", true, false, true, true, true},
      {5, "Business", true, false, true, true, true},
      {6, "Basic-Annual", true, true, true, false, true},
      {7, "Pro-Annual", true, true, true, true, true},
      {9, "Business-Annual", true, true, true, true, true},
      {10, "None", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const PlanType p{c.value};
    EXPECT_EQ(p.String(), c.name) << c.value;
    EXPECT_EQ(p.IsPaid(), c.paid) << c.value;
    EXPECT_EQ(p.IsAnnual(), c.annual) << c.value;
    EXPECT_EQ(p.IsValid(), c.valid) << c.value;
    EXPECT_EQ(p.SupportsAccessLogs(), c.logs) << c.value;
    EXPECT_EQ(p.SupportsFW(), c.logs) << c.value;
    EXPECT_EQ(p.SupportsSubdomains(), c.subdomains) << c.value;
  }
}

TEST(User, NamesAndSanitizedCopy) {
  User u;
  u.Email = "ada@example.com";
  u.Password = "secret-hash";
  u.Phone = "123";
  u.LoginAttempts = 3;
  u.Credit = 2.5;
  u.Plan = PlanPro;
  // With no full name set, the part of the email before '@' is shown; once Fullname is filled, it
  // takes precedence.
  EXPECT_EQ(u.GetDisplayName(), "ada");
  EXPECT_EQ(u.Domain(), "example.com");
  EXPECT_EQ(u.CreditString(), "2.50");
  u.Fullname = "Ada L";
  EXPECT_EQ(u.GetDisplayName(), "Ada L");

  User plain;
  plain.Email = "no-at-sign";
  // Without an '@' the domain is empty and the whole text serves as the display name.
  EXPECT_EQ(plain.Domain(), "");
  EXPECT_EQ(plain.GetDisplayName(), "no-at-sign");

  // Returns a cleaned copy and leaves u as it was, as the email printed further down shows.
  // Identity and login fields are emptied, but the plan is kept.
  const User s = u.Sanitize();
  EXPECT_TRUE(s.Fullname.empty() && s.Password.empty() && s.Email.empty() && s.Phone.empty());
  EXPECT_EQ(s.LoginAttempts, 0);
  EXPECT_EQ(s.Plan, PlanPro);

  const std::string text = u.String();
  // The printed form includes the email but must leave out the password value.
  EXPECT_EQ(text.find("secret-hash"), std::string::npos);
  EXPECT_NE(text.find("Email: ada@example.com\n"), std::string::npos);
  EXPECT_NE(text.find("Single-Signon: false\nPlan: Pro\n"), std::string::npos);
}

TEST(Tunnel, ServicesUsageAndJsonForm) {
  Tunnel t;
  t.State = TunnelOffline;
  t.HubState = HubOnline;
  HttpService a, b;
  a.Active = true, a.DomainName = "a.test", a.Bandwidth.Monthly = 1000;
  b.DomainName = "a.test", b.Bandwidth.Monthly = 500;
  PortService p;
  p.Active = true, p.Bandwidth.Monthly = 2000;
  t.Https = {a, b};
  t.Ports = {p};
  // The tunnel's own state is offline, yet with the hub state online it counts as active and
  // online.
  EXPECT_TRUE(t.IsVisible() && t.IsActive() && t.IsOnline());
  // Only active services are counted, a and p, since b was not switched on.
  EXPECT_EQ(t.NumServices(), 2u);
  EXPECT_EQ(t.DomainNames(), std::vector<std::string>{"a.test"});
  // Usage, unlike the service count, includes the inactive b: 1000 + 500 + 2000 = 3500.
  EXPECT_EQ(t.DataUsage(), ByteSize(3500));

  // Shutdown overrides the hub state, which is still online: the tunnel stops being active but
  // remains visible.
  t.State = TunnelShutdown;
  EXPECT_TRUE(t.IsVisible());
  EXPECT_FALSE(t.IsActive());

  // The in-memory joins never reach JSON.
  const Json j = json::ToJson(t);
  EXPECT_FALSE(j.contains("Https"));
  // Keys keep the order in which they were written; sorted by name, "Client" would come before
  // "ID".
  EXPECT_EQ(j.begin().key(), "ID");
  EXPECT_EQ(j["Client"], Json::parse(R"({"Version":"","OS":"","Arch":""})"));
}

TEST(Server, ReadsFieldNamedKeysAndPrintsItsSummary) {
  const char* text = R"({"ID":"00112233445566778899aabbccddeeff","Created":"2024-01-02T03:04:05Z",
    "Type":1,"State":3,"Bandwidth":{"Daily":10,"Monthly":20},"Uptime":61,"Hostname":"eu1",
    "Address":"192.0.2.1","AddressV6":"2001:db8::1","Provider":"p","Region":"eu","Usage":2,
    "CurrentState":{"ServerID":"00112233445566778899aabbccddeeff","Errors":["x"],"Uptime":0,
      "OnlineTunnels":["ff"],"Http":[{"DomainName":"d"}],"Tcp":[]}})";
  Server s;
  ASSERT_TRUE(json::FromJson(Json::parse(text), s));
  EXPECT_TRUE(s.IsActive());
  EXPECT_EQ(s.UsageString(), "Paid");
  EXPECT_EQ(s.UptimeString(), "1.0 min");
  EXPECT_EQ(s.Bandwidth.Monthly, ByteSize(20));
  EXPECT_EQ(s.CurrentState.Http.at(0).DomainName, "d");
  EXPECT_EQ(s.String(),
            "\nID: 00112233445566778899aabbccddeeff\nHostname: eu1\nAddress: 192.0.2.1\n"
            "Address (v6): 2001:db8::1\nProvider: p\nRegion: eu\n");

  s.State = ServerShutdown;
  EXPECT_FALSE(s.IsActive());
  // An unlisted usage number gets a fallback text instead of an error.
  s.Usage = 9;
  EXPECT_EQ(s.UsageString(), "Unknown");

  Server wrong;
  EXPECT_FALSE(json::FromJson(Json::parse(R"({"Bandwidth":{"Daily":"lots"}})"), wrong));
  // 256 is one past what an unsigned byte can hold and is refused instead of wrapping to 0.
  EXPECT_FALSE(json::FromJson(Json::parse(R"({"Usage":256})"), wrong));
}

TEST(ApiRecords, KeysInTheirOrder) {
  IdentAuthResponse r;
  // Set takes a short hex string and fills from the left: "01" becomes the first byte and the
  // other fifteen stay zero, giving 32 digits in the JSON.
  r.Status = true, r.APIKey = "k", r.TunnelID.Set("01");
  EXPECT_EQ(json::Marshal(json::ToJson(r)),
            R"({"status":true,"message":"","maxBandwidth":false,"maxTunnels":false,"error":"",)"
            R"("apiKey":"k","hostname":"","tunnelID":"01000000000000000000000000000000"})");
  EXPECT_EQ(json::Marshal(json::ToJson(LoginRequest{"a@b", "p<w>"})),
            R"({"email":"a@b","password":"p\u003cw\u003e"})");
  EXPECT_EQ(json::Marshal(json::ToJson(ShutdownTunRequest{})), R"({"remove":false})");
}

TEST(Domain, TokenIsFreshLowerCaseHex) {
  Domain a, b;
  a.GenerateToken();
  b.GenerateToken();
  // 224 hex digits stand for 112 bytes.
  EXPECT_EQ(a.Value.size(), 224u);
  EXPECT_EQ(a.Value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.Value, b.Value);
}

TEST(UID, ZeroClearsEveryByte) {
  // Starts with all sixteen bytes set, so a single byte left over would make IsZero fail.
  UID id = UIDFromString("ffffffffffffffffffffffffffffffff");
  id.Zero();
  EXPECT_TRUE(id.IsZero());
}

}  // namespace
}  // namespace quelt::ferrovane

namespace quelt::ferrovane {
namespace {

TEST(Software, ValidateNamesTheFirstBadFieldAndGoarchMapsArchitectures) {
  const Software good{.Version = "v0.15.0",
                      .Filename = "quelt.zip",
                      .Kind = "Archive",
                      .OS = "windows",
                      .Arch = "x86-32",
                      .URL = "https://x/quelt.zip"};
  EXPECT_EQ(good.Validate(), std::make_pair(true, std::string()));
  struct Case {
    void (*change)(Software&);
    const char* reason;
  };
  // Rows with two faults fix the order of the checks: OS before architecture, kind before
  // filename, filename before version, version before URL. Matching is case-sensitive, so
  // "Windows" and "archive" are refused. The lambdas capture nothing, which lets them convert to
  // plain function pointers.
  for (const Case& c : {
           Case{[](Software& s) { s.OS = "Windows"; }, "invalid OS"},
           Case{[](Software& s) { s.OS = "plan9", s.Arch = "mips"; }, "invalid OS"},
           Case{[](Software& s) { s.Arch = "386"; }, "invalid architecture"},
           Case{[](Software& s) { s.Kind = "archive", s.Filename = ""; }, "invalid package kind"},
           Case{[](Software& s) { s.Filename = "", s.Version = ""; }, "invalid filename"},
           Case{[](Software& s) { s.Version = "", s.URL = ""; }, "invalid version"},
           Case{[](Software& s) { s.URL = ""; }, "invalid URL"},
       }) {
    // Starts again from the valid record so that faults do not pile up from row to row.
    Software s = good;
    c.change(s);
    EXPECT_EQ(s.Validate(), std::make_pair(false, std::string(c.reason)));
  }
  // Arch has its own vocabulary: "x86-32" maps to "386", while "386" itself was refused as an
  // architecture above. The first entry spells out std::pair so that the list's element type can
  // be deduced.
  for (auto [arch, name] : {std::pair{"arm32", "arm"},
                            {"arm64", "arm64"},
                            {"x86-32", "386"},
                            {"x86-64", "amd64"},
                            {"sparc", "unknown"}}) {
    Software s = good;
    s.Arch = arch;
    EXPECT_EQ(s.GOARCH(), name);
  }
}

}  // namespace
}  // namespace quelt::ferrovane
