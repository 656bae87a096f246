/*
 * Exercises the configuration record: how it is saved, how it is decoded, and how its rules are
 * looked up and changed. Most save tests use several records on one file, read through readStored,
 * which marks what was read as the base for later changes. Save then reads the file again and
 * applies just the differences from that base, plus the rules set or removed as a whole. The rule
 * tests work in memory, and the last one touches the process-wide record, which it resets.
 */
#include "quelt/configuration.h"

#include <gtest/gtest.h>

#include "quelt/modules/trace/trace.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

namespace json = vadrel::encoding::json;
using quelt::testing::ModeOf;
using quelt::testing::ReadAll;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;

std::shared_ptr<hubs::HttpService> httpRule(std::string domain, int port = 0) {
  auto r = std::make_shared<hubs::HttpService>();
  r->Domain = std::move(domain);
  r->Port = port;
  return r;
}

std::shared_ptr<hubs::PortService> portRule(std::uint16_t port, std::string dest = "") {
  auto r = std::make_shared<hubs::PortService>();
  r->Port = port;
  r->Destination = std::move(dest);
  return r;
}

std::shared_ptr<hubs::PortMap> portMap(int listen, std::string label = "") {
  auto m = std::make_shared<hubs::PortMap>();
  m->ListenPort = listen;
  m->Label = std::move(label);
  return m;
}

// The record as a command or the tunnel reads it from the file.
Configuration readStored(const std::string& path) {
  Configuration c;
  EXPECT_TRUE(json::DecodeFile(path, c));
  c.ConfigPath = path;
  // Must come after decoding: the state at this moment is the base that later saves are compared
  // with. Without it the record would count as a new one and its save would replace the file.
  c.MarkStored();
  return c;
}

TEST(ConfigurationSave, WritesTabIndentedOwnerOnlyFile) {
  TempDir dir;
  Configuration c;
  c.ConfigPath = (dir / "config.json").string();
  c.Version = "v0.14.1";
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadAll(c.ConfigPath), "{\n\t\"version\": \"v0.14.1\"\n}\n");
  EXPECT_EQ(ModeOf(c.ConfigPath), 0600u);

  // A sub-record that is present is written with all its fields, even at their defaults, and an
  // unset time appears as year 1. An absent one leaves no key.
  c.Update = ClientUpdate{};
  c.Https.push_back(httpRule("a.example.com"));
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadAll(c.ConfigPath),
            "{\n\t\"version\": \"v0.14.1\",\n\t\"update\": {\n\t\t\"enable\": false,\n"
            "\t\t\"version\": \"\",\n\t\t\"path\": \"\",\n"
            "\t\t\"lastUpdate\": \"0001-01-01T00:00:00Z\"\n\t},\n\t\"https\": [\n\t\t{\n"
            "\t\t\t\"domain\": \"a.example.com\",\n\t\t\t\"secure\": false,\n"
            "\t\t\t\"defaultDoc\": \"\"\n\t\t}\n\t]\n}\n");

  // Matches without regard to case. With the last rule gone the "https" key disappears too, so the
  // file returns to its first form.
  c.RemoveHttpRule(httpRule("A.EXAMPLE.COM"));
  c.Update.reset();
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadAll(c.ConfigPath), "{\n\t\"version\": \"v0.14.1\"\n}\n");

  Configuration noPath;
  auto r = noPath.Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid (zero-length) path value to configuration");
}

// Two writers that read the same file: each one's save applies only its own changes to what
// the file holds by then, so neither loses the other's.
TEST(ConfigurationSave, KeepsWhatAnotherWriterChangedMeanwhile) {
  TempDir dir;
  // Shared by all records in this test, as two processes would share the file.
  const auto path = (dir / "config.json").string();
  {
    Configuration first;
    first.ConfigPath = path;
    first.Version = "v0.14.1";
    first.Https = {httpRule("a.test", 80), httpRule("b.test", 81)};
    first.Ports = {portRule(2000)};
    ASSERT_TRUE(first.Save());
  }
  auto load = [&] { return readStored(path); };
  // Both records are read before either one saves, so they start from the same base.
  Configuration mine = load();
  Configuration theirs = load();

  theirs.Https[0]->Firewall.push_back(hubs::FwRule{1, "allow", "10.0.0.0/8"});
  theirs.RemoveHttpRule(httpRule("b.test"));
  theirs.Https.push_back(httpRule("c.test", 82));
  theirs.Proxies = ProxiesConfig{1080};
  ASSERT_TRUE(theirs.Save());

  mine.Https[0]->OTP = "secret";             // a field theirs did not touch
  mine.Https[1]->Port = 91;                  // a rule theirs removed: stays removed
  mine.Https.push_back(httpRule("D.test"));  // new here
  mine.PortMaps.push_back(portMap(8080));
  mine.Monitor = MonitorConfig{41000};
  mine.RemovePort(portRule(2000));
  // The file holds a.test and c.test by now. This save adds the password to a.test, leaves out
  // b.test, appends D.test and removes port 2000.
  ASSERT_TRUE(mine.Save());

  Configuration stored;
  ASSERT_TRUE(json::DecodeFile(path, stored));
  ASSERT_EQ(stored.Https.size(), 3u);
  EXPECT_EQ(stored.Https[0]->Domain, "a.test");
  EXPECT_EQ(stored.Https[0]->OTP, "secret");
  // Both writers changed a.test, one its firewall and the other its password, and neither change
  // is lost.
  EXPECT_EQ(stored.Https[0]->Firewall.size(), 1u);
  EXPECT_EQ(stored.Https[1]->Domain, "c.test");
  EXPECT_EQ(stored.Https[2]->Domain, "D.test");
  EXPECT_TRUE(stored.Ports.empty());
  ASSERT_EQ(stored.PortMaps.size(), 1u);
  ASSERT_TRUE(stored.Proxies && stored.Monitor);
  EXPECT_EQ(stored.Proxies->Socks, 1080);
  EXPECT_EQ(stored.Monitor->Port, 41000);

  // A later save carries only what changed since this one: theirs' rules stay.
  mine.Hostname = "renamed.test";
  // This record still holds b.test and has no c.test. Neither counts as a change, as both were so
  // at its last save, and just the host name is written.
  ASSERT_TRUE(mine.Save());
  ASSERT_TRUE(json::DecodeFile(path, stored));
  EXPECT_EQ(stored.Hostname, "renamed.test");
  EXPECT_EQ(stored.Https.size(), 3u);

  // An empty list is left out of the file: both writers starting from none keep theirs.
  WriteAll(path, "{}");
  // Neither base has an "https" list here, so the merge has to build one from two sides that each
  // add to nothing.
  mine = load();
  theirs = load();
  theirs.Https.push_back(httpRule("x.test"));
  ASSERT_TRUE(theirs.Save());
  mine.Https.push_back(httpRule("y.test"));
  ASSERT_TRUE(mine.Save());
  ASSERT_TRUE(json::DecodeFile(path, stored));
  ASSERT_EQ(stored.Https.size(), 2u);
  EXPECT_EQ(stored.Https[0]->Domain, "x.test");
  EXPECT_EQ(stored.Https[1]->Domain, "y.test");
  // And removing the last rule of one's own leaves the other writer's.
  theirs.Https.push_back(httpRule("z.test"));
  ASSERT_TRUE(theirs.Save());
  // Removes y.test alone. The base after a save is what this record held, not the merged file;
  // otherwise x.test, which it never had, would look deleted here and vanish.
  mine.Https.clear();
  ASSERT_TRUE(mine.Save());
  ASSERT_TRUE(json::DecodeFile(path, stored));
  ASSERT_EQ(stored.Https.size(), 2u);
  EXPECT_EQ(stored.Https[0]->Domain, "x.test");
  EXPECT_EQ(stored.Https[1]->Domain, "z.test");

  // The other writer removed the list's last rules, so the file has no list at all: the rules it
  // removed stay removed, even the one changed here, and only this writer's new one is added.
  WriteAll(path, R"({"https": [{"domain": "k.test"}, {"domain": "m.test"}]})");
  mine = load();
  theirs = load();
  theirs.Https.clear();
  ASSERT_TRUE(theirs.Save());
  mine.Https[0]->Port = 8443;
  mine.Https.push_back(httpRule("n.test"));
  // k.test was changed here but removed there, and a change of a field does not bring a rule back.
  // n.test is new, so the list is created again for it.
  ASSERT_TRUE(mine.Save());
  ASSERT_TRUE(json::DecodeFile(path, stored));
  ASSERT_EQ(stored.Https.size(), 1u);
  EXPECT_EQ(stored.Https[0]->Domain, "n.test");
  // n.test was the file's last rule. k.test and m.test are still in this record but unchanged
  // since its last save, so they are not written.
  mine.Https.pop_back();
  ASSERT_TRUE(mine.Save());
  EXPECT_EQ(ReadAll(path).find("https"), std::string::npos);

  // A record that was never read from the file (a new set-up) replaces it.
  Configuration fresh;
  // Without MarkStored there is no base to compare with, and whatever the file held is dropped.
  fresh.ConfigPath = path;
  fresh.Version = "v0.14.1";
  ASSERT_TRUE(fresh.Save());
  EXPECT_EQ(ReadAll(path), "{\n\t\"version\": \"v0.14.1\"\n}\n");
}

// The running tunnel sets and removes rules as a whole, from a record read long before: its save
// writes those entries as it holds them, also where the file changed them meanwhile or held what
// it never had, and only those.
TEST(ConfigurationSave, RulesSetOrRemovedAsAWholeAreWrittenSo) {
  TempDir dir;
  const auto path = (dir / "config.json").string();
  WriteAll(path, R"({"https": [{"domain": "a.test", "port": 80}]})");
  auto load = [&] { return readStored(path); };
  Configuration tunnel = load();
  // Plays a command that edits the file while the tunnel goes on with its older copy.
  Configuration command = load();
  command.Https[0]->Destination = "127.0.0.2";
  command.Https.push_back(httpRule("b.test"));
  command.PortMaps.push_back(portMap(5000));
  command.Ports.push_back(portRule(2000, "127.0.0.1"));
  ASSERT_TRUE(command.Save());

  // The tunnel's record has no b.test, so comparing with its base would show no change. The
  // removal is noted by name and still deletes the command's rule.
  tunnel.RemoveHttpRule(httpRule("B.TEST"));
  tunnel.UpdateHttpRule(httpRule("a.test", 90));
  tunnel.RemovePortMapping(portMap(5000));
  tunnel.ResetPortRule(portRule(2000));  // holds no such rule: the file's stays
  // The file goes from a.test, b.test, map 5000 and port 2000 to a.test on port 90 and port 2000.
  ASSERT_TRUE(tunnel.Save());
  Configuration stored;
  ASSERT_TRUE(json::DecodeFile(path, stored));
  ASSERT_EQ(stored.Https.size(), 1u);
  EXPECT_EQ(stored.Https[0]->Port, 90);
  EXPECT_EQ(stored.Https[0]->Destination, "");
  EXPECT_TRUE(stored.PortMaps.empty());
  ASSERT_EQ(stored.Ports.size(), 1u);

  // Written once: a later save of the tunnel keeps what a command changed since.
  command = load();
  command.Https[0]->Destination = "127.0.0.3";
  ASSERT_TRUE(command.Save());
  tunnel.Hostname = "renamed.test";
  // The note about a.test was used up by the previous save. Were it kept, the tunnel's empty
  // destination would overwrite 127.0.0.3.
  ASSERT_TRUE(tunnel.Save());
  ASSERT_TRUE(json::DecodeFile(path, stored));
  EXPECT_EQ(stored.Hostname, "renamed.test");
  EXPECT_EQ(stored.Https[0]->Destination, "127.0.0.3");
}

// The file is read again before a save: one that no longer parses is left as it is.
TEST(ConfigurationSave, FileBrokenMeanwhileIsNotOverwritten) {
  TempDir dir;
  Configuration c;
  c.ConfigPath = (dir / "config.json").string();
  ASSERT_TRUE(c.Save());
  // Makes this a record with a base, so the next save has to read the file first.
  c.MarkStored();
  WriteAll(c.ConfigPath, "{\"version\": ");
  c.Hostname = "x.test";
  // The merge cannot be done on text that does not parse, so the save fails before writing.
  EXPECT_FALSE(c.Save());
  EXPECT_EQ(ReadAll(c.ConfigPath), "{\"version\": ");
}

TEST(ConfigurationSave, LogsDebugLineWhenTracing) {
  TempDir dir;
  // The log is created as trace.log beside the path given here.
  ASSERT_TRUE(trace::Init(dir / "config.json", trace::Debugging));
  Configuration c;
  c.ConfigPath = (dir / "config.json").string();
  ASSERT_TRUE(c.Save());
  // Tracing is global to the process, so it is switched off before the checks and does not reach
  // later tests.
  trace::Reset();
  EXPECT_NE(ReadAll(dir / "trace.log").find("[DEBUG] saved configuration file\n"),
            std::string::npos);
}

TEST(ConfigurationFile, EveryKeyRoundTripsAndUnknownKeysAreDropped) {
  // Written in the exact order and layout that Save produces, since the result is compared with it
  // byte for byte.
  const std::string text =
      "{\n\t\"version\": \"v1\",\n\t\"debug\": true,\n\t\"unmanaged\": true,\n"
      "\t\"testing\": true,\n\t\"key\": \"k\",\n\t\"hostname\": \"h\",\n\t\"quelt\": \"q\",\n"
      "\t\"serverKey\": \"sk\",\n\t\"serverHost\": \"edge:8443\",\n\t\"doh\": true,\n"
      "\t\"roaming\": true,\n\t\"update\": {\n\t\t\"enable\": true,\n\t\t\"version\": \"v2\",\n"
      "\t\t\"path\": \"/u/quelt\",\n\t\t\"lastUpdate\": \"2021-05-06T07:08:09.25+02:00\"\n\t},\n"
      "\t\"monitor\": {\n\t\t\"port\": 40000\n\t},\n\t\"proxies\": {\n\t\t\"socks\": 1080\n\t},\n"
      "\t\"gateway\": {\n\t\t\"http\": 8080,\n\t\t\"tls\": 8443\n\t},\n"
      "\t\"reconnection\": {\n\t\t\"interval\": 30,\n\t\t\"attempts\": -1\n\t},\n"
      "\t\"https\": [\n\t\t{\n\t\t\t\"domain\": \"a\",\n\t\t\t\"secure\": true,\n"
      "\t\t\t\"defaultDoc\": \"/i.html\"\n\t\t}\n\t],\n"
      "\t\"ports\": [\n\t\t{\n\t\t\t\"port\": 30000,\n\t\t\t\"destination\": \"127.0.0.1\",\n"
      "\t\t\t\"dstPort\": 22\n\t\t}\n\t],\n"
      "\t\"portmaps\": [\n\t\t{\n\t\t\t\"port\": 5432,\n\t\t\t\"dstPort\": 5432,\n"
      "\t\t\t\"destination\": \"db\",\n\t\t\t\"transport\": \"tcp\"\n\t\t}\n\t]\n}\n";
  TempDir dir;
  auto path = dir / "config.json";
  std::string withUnknown = text;
  // Position 2 is just after the opening brace and its newline. The unknown keys are an object and
  // a number, and one of them differs from a known key by a single character.
  withUnknown.insert(2, "\"extra\": {\"x\": [1]}, \"https2\": 5, ");
  WriteAll(path, withUnknown);

  Configuration c;
  ASSERT_TRUE(json::DecodeFile(path, c));
  // +02:00 is 2 * 3600 = 7200 seconds. The offset is kept with the time, as is the fraction .25,
  // or the file could not come back unchanged.
  EXPECT_EQ(c.Update->LastUpdate.Offset(), 7200);
  EXPECT_EQ(c.Reconnection->Attempts, -1);
  EXPECT_EQ(c.Ports[0]->Port, 30000);
  c.ConfigPath = path.string();
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadAll(path), text);
}

TEST(ConfigurationFile, DecodeErrorsNameKeyAndFile) {
  TempDir dir;
  auto path = dir / "config.json";
  WriteAll(path, R"({"version":"v1","https":[{"domain":"a","port":"80"}]})");
  Configuration c;
  auto r = json::DecodeFile(path, c);
  // The message leads from the file to the list, the index in it and the key, followed by the
  // expected type and the one found.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), path.string() + R"(: in "https"[0]: wrong type for key "port": )"
                                              "expected number, got string");
  // A valid JSON number, but 10,000,000,000 is above the 2,147,483,647 that a 32-bit int can hold,
  // so it is refused and not cut short.
  WriteAll(path, R"({"monitor":{"port":1e10}})");
  r = json::DecodeFile(path, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(json::Errc::OutOfRange)) << r.error().text();
}

TEST(ConfigurationRules, HttpRuleOperations) {
  Configuration c;
  auto a = httpRule("Shop.Example.com", 1);
  EXPECT_TRUE(c.UpdateHttpRule(a));
  EXPECT_EQ(c.GetHttpRule("shop.example.com"), a);
  // The stored domain is lowered for the comparison but the argument is not, so callers have to
  // pass the name in lower case.
  EXPECT_EQ(c.GetHttpRule("Shop.Example.com"), nullptr);

  EXPECT_TRUE(c.UpdateHttpRule(httpRule("shop.example.com", 2)));  // case counts: appended
  ASSERT_EQ(c.Https.size(), 2u);
  auto replacement = httpRule("Shop.Example.com", 3);
  // Here the spelling must match exactly, so the first of the two rules is replaced in place and
  // the order stays.
  c.SetHttpRule(replacement);
  ASSERT_EQ(c.Https.size(), 2u);
  EXPECT_EQ(c.Https[0], replacement);  // the caller's rule itself
  // A null rule is turned down and the list is left alone.
  EXPECT_FALSE(c.UpdateHttpRule(nullptr));

  c.UpdateHttpRule(httpRule("other.example.com"));
  // Removal ignores case and takes out every match: both spellings of the shop domain go in one
  // call.
  EXPECT_TRUE(c.RemoveHttpRule(httpRule("SHOP.example.COM")));
  ASSERT_EQ(c.Https.size(), 1u);
  EXPECT_EQ(c.Https[0]->Domain, "other.example.com");
  EXPECT_FALSE(c.RemoveHttpRule(httpRule("missing")));
  EXPECT_FALSE(c.RemoveHttpRule(nullptr));
}

TEST(ConfigurationRules, PortRuleAndPortMapOperations) {
  Configuration c;
  EXPECT_TRUE(c.UpdatePortRule(portRule(30000, "a")));
  c.SetPort(portRule(30001, "b"));
  // A port that is already listed has its rule replaced in place, so the list stays at two.
  c.SetPort(portRule(30000, "c"));
  ASSERT_EQ(c.Ports.size(), 2u);
  EXPECT_EQ(c.Ports[0]->Destination, "c");

  c.Ports[0]->DstPort = 22;
  c.Ports[0]->Firewall.push_back({1, "allow", "10.0.0.0/8"});
  // Resetting keeps the rule in the list with its port number and clears the rest, firewall
  // included; removing takes the entry itself out.
  EXPECT_TRUE(c.ResetPortRule(portRule(30000)));
  EXPECT_EQ(c.Ports[0]->Port, 30000);
  EXPECT_EQ(c.Ports[0]->Destination, "");
  EXPECT_EQ(c.Ports[0]->DstPort, 0);
  EXPECT_TRUE(c.Ports[0]->Firewall.empty());
  // Reports false for a port that is not listed and does not create a rule for it.
  EXPECT_FALSE(c.ResetPortRule(portRule(1)));
  EXPECT_TRUE(c.RemovePort(portRule(30000)));
  EXPECT_FALSE(c.RemovePort(portRule(30000)));
  ASSERT_EQ(c.Ports.size(), 1u);

  c.SetPortMapping(portMap(5432, "one"));
  // SetPortMapping appends without looking for the same listen port, so two maps for 5432 result.
  c.SetPortMapping(portMap(5432, "two"));
  EXPECT_EQ(c.PortMaps.size(), 2u);
  c.PortMaps.clear();
  EXPECT_TRUE(c.UpdatePortMapping(portMap(5432, "one")));
  // UpdatePortMapping matches by listen port instead and replaces the first map, which leaves
  // "two".
  EXPECT_TRUE(c.UpdatePortMapping(portMap(5432, "two")));
  ASSERT_EQ(c.PortMaps.size(), 1u);
  EXPECT_EQ(c.PortMaps[0]->Label, "two");
  // The listen port is enough to find the map; the label does not have to match.
  EXPECT_TRUE(c.RemovePortMapping(portMap(5432)));
  EXPECT_TRUE(c.PortMaps.empty());
  EXPECT_FALSE(c.RemovePortMapping(portMap(5432)));
}

TEST(Configuration, ValidityAndRuntimeVersion) {
  Configuration c;
  // A server key and host are not enough by themselves: a managed client also needs a key and a
  // host name.
  c.ServerKey = "sk", c.ServerHost = "edge";
  EXPECT_FALSE(c.IsValid());
  // An unmanaged client is valid without those two.
  c.Unmanaged = true;
  EXPECT_TRUE(c.IsValid());
  c.Unmanaged = false, c.Key = "k";
  EXPECT_FALSE(c.IsValid());
  c.Hostname = "h";
  EXPECT_TRUE(c.IsValid());
  // The server host is required even when all else is set.
  c.ServerHost.clear();
  EXPECT_FALSE(c.IsValid());

  c.Version = "v1";
  // The flag has no effect while there is no update record to take a version from.
  c.IsUpdated = true;
  EXPECT_EQ(c.RuntimeVersion(), "v1");
  // The update's version counts just while both are present: v2 with the flag set, and v1 again
  // once it is cleared.
  c.Update = ClientUpdate{true, "v2", "/p", {}};
  EXPECT_EQ(c.RuntimeVersion(), "v2");
  c.IsUpdated = false;
  EXPECT_EQ(c.RuntimeVersion(), "v1");
}

TEST(Configuration, ProcessWideRecordResets) {
  {
    // The shared record is changed under its mutex, and the inner block releases it before the
    // reset below.
    std::lock_guard lock(configurationMutex());
    configuration().Version = "v9";
  }
  EXPECT_EQ(configuration().Version, "v9");
  resetConfiguration();
  EXPECT_EQ(configuration().Version, "");
}

}  // namespace
}  // namespace quelt
