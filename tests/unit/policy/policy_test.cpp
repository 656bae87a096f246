/*
 * Checks how a host and port policy decides and how it is written to JSON and read back. The tests
 * fill the lists through Allow and Block, which tidy an entry on its way in, or assign them
 * directly, as a hand-edited file would. Answers then come from AcceptHost, AcceptPort or Accept,
 * which combines the two.
 */
#include "quelt/modules/policy/policy.h"

#include <gtest/gtest.h>

#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::policy {
namespace {

using quelt::testing::ModeOf;
using quelt::testing::ReadAll;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;

TEST(Policy, EmptyPolicyAcceptsEverythingAndWritesTwoEmptyObjects) {
  const Policy p;
  for (const char* host : {"", "example.com", "10.0.0.1"}) EXPECT_TRUE(p.AcceptHost(host));
  for (int port : {0, 1, 80, 65535}) EXPECT_TRUE(p.AcceptPort(port));

  TempDir dir;
  ASSERT_TRUE(Save(dir / "policy.json", p));
  // Both objects are written even when empty, while their empty lists are left out. The comparison
  // is byte for byte, tabs and final newline included.
  EXPECT_EQ(ReadAll(dir / "policy.json"), "{\n\t\"ports\": {},\n\t\"destinations\": {}\n}\n");
  EXPECT_EQ(ModeOf(dir / "policy.json"), 0600u);
}

TEST(Policy, HostsCompareWithoutCaseBlanksOrTrailingDot) {
  Policy p;
  p.Destinations.Block("Evil.example.COM ");
  EXPECT_EQ(p.Destinations.Blocked, std::vector<std::string>{"evil.example.com"});
  struct Case {
    const char* host;
    bool accepted;
  };
  // Matching is on the whole name: blocking evil.example.com leaves its parent example.com and its
  // sibling good.example.com open.
  for (const Case& c : {Case{"evil.example.com", false}, Case{"EVIL.EXAMPLE.COM ", false},
                        Case{"evil.example.com.", false}, Case{"good.example.com", true},
                        Case{"example.com", true}, Case{"", true}})
    EXPECT_EQ(p.AcceptHost(c.host), c.accepted) << c.host;

  // Entries written into the file by hand match the same way.
  p.Destinations.Blocked = {"Hand.Written."};
  EXPECT_FALSE(p.AcceptHost("hand.written"));
}

// A blocked address is refused in every spelling the resolver reads as it, and an entry written
// in another spelling blocks the plain form.
TEST(Policy, AddressesCompareAsTheAddressInAnySpelling) {
  Policy p;
  p.Destinations.Block("127.0.0.1");
  p.Destinations.Block("0x0a000001");
  for (const char* host :
       {"127.0.0.1", "127.1", "2130706433", "0x7f000001", "0x7f.0.0.1", "0177.0.0.1",
        "127.000.000.001", "[::ffff:127.0.0.1]", "::FFFF:7F00:1", "10.0.0.1", "10.1", "167772161"})
    EXPECT_FALSE(p.AcceptHost(host)) << host;
  for (const char* host : {"127.0.0.2", "127.2", "10.0.0.2", "localhost", "::1"})
    EXPECT_TRUE(p.AcceptHost(host)) << host;

  Policy allowed;
  allowed.Destinations.Allow("[::1]");
  EXPECT_TRUE(allowed.AcceptHost("0:0::1"));
  EXPECT_FALSE(allowed.AcceptHost("::2"));
}

TEST(Policy, AllowedHostsAreTheOnlyOnesThatPassAndBlockedWins) {
  Policy p;
  p.Destinations.Allow("a.example");
  p.Destinations.Allow("b.example");
  // b.example is now on both lists, and the block decides.
  p.Destinations.Block("b.example");
  EXPECT_TRUE(p.AcceptHost("A.example"));
  EXPECT_FALSE(p.AcceptHost("b.example"));
  EXPECT_FALSE(p.AcceptHost("c.example"));
  // An empty host passes even with an allow list in force, so a rule without a destination is not
  // stopped by the host check.
  EXPECT_TRUE(p.AcceptHost(""));
  EXPECT_TRUE(p.Accept("a.example", 0));
  EXPECT_FALSE(p.Accept("c.example", 0));
}

TEST(Policy, EmptyHostEntriesAreIgnored) {
  Policy p;
  p.Destinations.Allow("  ");
  p.Destinations.Block("");
  EXPECT_TRUE(p.Destinations.Allowed.empty());
  EXPECT_TRUE(p.Destinations.Blocked.empty());

  // Blank entries written by hand neither restrict the allowed hosts nor match a host.
  p.Destinations.Allowed = {"", " ."};
  p.Destinations.Blocked = {" "};
  EXPECT_TRUE(p.AcceptHost("any.example"));
  // One real entry beside the blank ones makes the allow list take effect, so b.example is refused
  // from here on.
  p.Destinations.Allowed.push_back("a.example");
  EXPECT_TRUE(p.AcceptHost("a.example"));
  EXPECT_FALSE(p.AcceptHost("b.example"));
}

TEST(Policy, PortListsDecideWithZeroAlwaysPassing) {
  Policy p;
  p.Ports.Allow(80);
  p.Ports.Allow(443);
  p.Ports.Allow(80);
  // The second Allow(80) adds nothing, and the order of first adding is kept.
  EXPECT_EQ(p.Ports.Allowed, (std::vector<int>{80, 443}));
  EXPECT_FALSE(p.AcceptPort(8080));
  EXPECT_TRUE(p.AcceptPort(443));
  EXPECT_TRUE(p.AcceptPort(0));

  p.Ports.Block(443);
  // Allowing 443 after blocking it does not lift the block.
  p.Ports.Allow(443);
  EXPECT_EQ(p.Ports.Blocked, std::vector<int>{443});
  EXPECT_FALSE(p.AcceptPort(443));
  EXPECT_FALSE(p.Accept("any.example", 443));
}

TEST(Policy, SavedFileLoadsBackAndBadFilesFail) {
  TempDir dir;
  Policy p;
  p.Ports.Allow(22);
  p.Ports.Block(25);
  p.Destinations.Allow("db.local");
  ASSERT_TRUE(Save(dir / "policy.json", p));
  EXPECT_EQ(
      ReadAll(dir / "policy.json"),
      "{\n\t\"ports\": {\n\t\t\"allowed\": [\n\t\t\t22\n\t\t],\n\t\t\"blocked\": [\n\t\t\t25\n"
      "\t\t]\n\t},\n\t\"destinations\": {\n\t\t\"allowed\": [\n\t\t\t\"db.local\"\n\t\t]\n"
      "\t}\n}\n");
  auto back = Load(dir / "policy.json");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Ports.Allowed, p.Ports.Allowed);
  EXPECT_EQ(back->Ports.Blocked, p.Ports.Blocked);
  EXPECT_EQ(back->Destinations.Allowed, p.Destinations.Allowed);

  // The port is a string, so this file parses as JSON but fails on the type. The next one is cut
  // off in the middle, and the last does not exist.
  WriteAll(dir / "bad.json", "{\"ports\": {\"allowed\": [\"80\"]}}");
  EXPECT_FALSE(Load(dir / "bad.json"));
  WriteAll(dir / "broken.json", "{\"ports\": ");
  EXPECT_FALSE(Load(dir / "broken.json"));
  EXPECT_FALSE(Load(dir / "missing.json"));
}

TEST(Policy, DefaultPolicyIsOneSharedValue) {
  EXPECT_EQ(&defaultPolicy(), &defaultPolicy());
  EXPECT_TRUE(defaultPolicy().Accept("anything", 1));
}

}  // namespace
}  // namespace quelt::policy
