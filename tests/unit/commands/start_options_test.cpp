/*
 * Checks how flags and the configuration file are combined into the settings a tunnel starts with,
 * which rules it starts with, and how a reconnect time is worded. The reconnect and keep-alive
 * functions read and overwrite process-wide flag variables and write warnings to a stream. Those
 * tests therefore set the variables before a call and put the defaults 30, 20 and 45 back at the
 * end, so later tests do not inherit their values.
 */
#include "quelt/commands/start_options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quelt/commands/flags.h"
#include "quelt/commands/start_tunnel.h"

namespace quelt::commands {
namespace {

const std::string kIntervalWarning =
    "Warning: invalid value for reconnect timeout, must be >= 0, using default timeout 30s\n";
const std::string kAttemptsWarning =
    "Warning: invalid value for max reconnect attempts, must be > 0 or < 0 (forever), using "
    "default attempts 20s\n";

// A flag is validated first, then the file may replace a value that equals its default. In "both
// warnings", -1 and 0 are reset to 30 and 20 with a warning each, and the file then turns them
// into 1 and 3. A flag of 2 differs from 30 and so beats the file's 9.
TEST(StartOptions, ReconnectSettingsFromFlagsAndTheReconnectionRecord) {
  struct Case {
    const char* name;
    bool unmanaged;
    int wait, attempts;
    std::optional<ReconnectionOpts> file;
    int wantWait, wantAttempts;
    std::string out;
  };
  const Case cases[] = {
      {"defaults", true, 30, 20, std::nullopt, 30, 20, ""},
      {"forever", true, 1, -1, std::nullopt, 1, -1, ""},
      {"zero attempts", true, 5, 0, std::nullopt, 5, 20, kAttemptsWarning},
      {"negative wait", true, -3, 20, std::nullopt, 30, 20, kIntervalWarning},
      {"file fills defaults", true, 30, 20, ReconnectionOpts{7, 5}, 7, 5, ""},
      {"flags win over file", true, 2, 7, ReconnectionOpts{9, 5}, 2, 7, ""},
      {"file forever", true, 30, 20, ReconnectionOpts{0, -1}, 30, -1, ""},
      {"managed wait forced", false, 10, 20, std::nullopt, 30, 20, ""},
      {"managed file wait wins", false, 10, 20, ReconnectionOpts{4, 0}, 4, 20, ""},
      {"both warnings", false, -1, 0, ReconnectionOpts{1, 3}, 1, 3,
       kIntervalWarning + kAttemptsWarning},
  };
  for (const Case& c : cases) {
    Configuration config;
    config.Unmanaged = c.unmanaged;
    config.Reconnection = c.file;
    reconnectInterval = c.wait;
    reconnectAttempts = c.attempts;
    std::ostringstream out;
    setupReconnectOptions(config, out);
    EXPECT_EQ(reconnectInterval, c.wantWait) << c.name;
    EXPECT_EQ(reconnectAttempts, c.wantAttempts) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
  }
  reconnectInterval = 30;
  reconnectAttempts = 20;
}

// The managed check comes before the minimum: a flag of 5 on a managed server gives 45 and the
// managed warning, not 15 and the warning about short values. A flag equal to the default of 45
// stays silent.
TEST(StartOptions, KeepaliveIsFreeOnlyOnUnmanagedServersAndAtLeast15s) {
  const std::string tooShort =
      "Warning: invalid value for keep-alive timeout, must be >= 15, using minimum value of "
      "15s\n";
  const std::string managed =
      "Warning: custom keep-alive timeout is only available on unmanaged (Talvik) servers, using "
      "default...\n";
  struct Case {
    bool unmanaged;
    int flag, want;
    std::string out;
  };
  const Case cases[] = {
      {true, 5, 15, tooShort},  {true, 15, 15, ""},      {true, 60, 60, ""},
      {false, 60, 45, managed}, {false, 5, 45, managed}, {false, 45, 45, ""},
  };
  for (const Case& c : cases) {
    Configuration config;
    config.Unmanaged = c.unmanaged;
    keepaliveInterval = c.flag;
    std::ostringstream out;
    setupKeepalive(config, out);
    EXPECT_EQ(keepaliveInterval, c.want) << c.flag;
    EXPECT_EQ(out.str(), c.out) << c.flag;
  }
  keepaliveInterval = 45;
}

std::shared_ptr<hubs::PortService> port(std::uint16_t p, std::string dest, int dstPort) {
  auto r = std::make_shared<hubs::PortService>();
  r->Port = p;
  r->Destination = std::move(dest);
  r->DstPort = dstPort;
  return r;
}

// A port rule counts as something to serve when it has both a destination and a destination port.
// The first rule here lacks the port and the second the destination, so the default is still
// added. In withPort the rule counts even though its public port is 0.
TEST(StartOptions, DefaultRuleOnlyForAManagedTunnelWithNothingToServe) {
  Configuration config;
  config.Hostname = "my.tunnel.example";
  config.Ports = {port(0, "127.0.0.1", 0), port(9000, "", 22)};
  ASSERT_TRUE(addDefaultRule(config));
  // The list size is asserted before the first element is read.
  ASSERT_EQ(config.Https.size(), 1u);
  EXPECT_EQ(config.Https[0]->Domain, "my.tunnel.example");
  EXPECT_TRUE(config.Https[0]->Secure);
  EXPECT_TRUE(config.Https[0]->Redirect);
  EXPECT_FALSE(addDefaultRule(config)) << "a rule exists now";

  Configuration withPort;
  withPort.Ports = {port(0, "127.0.0.1", 22)};
  EXPECT_FALSE(addDefaultRule(withPort));
  Configuration unmanaged;
  unmanaged.Unmanaged = true;
  EXPECT_FALSE(addDefaultRule(unmanaged));
}

// The test differs from the one for the default rule: here the public port and the destination are
// needed, while a destination port of 0 passes, as 9001 shows. The order of the configuration is
// kept.
TEST(StartOptions, RelayPortRulesNeedADestinationAndAPublicPort) {
  Configuration config;
  config.Ports = {port(8080, "127.0.0.1", 22), port(0, "127.0.0.1", 22), port(9000, "", 0),
                  port(9001, "db.local", 0)};
  auto rules = relayPortRules(config);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->Port, 8080);
  EXPECT_EQ(rules[1]->Port, 9001);
}

TEST(StartOptions, ReconnectTimeReadsLikeTheConsoleMessage) {
  // In a tm the year counts from 1900 and the months from 0, so tm_mon 11 is December. The day is
  // printed without padding, but hour and minute have two digits.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 5;
  t.tm_min = 4;
  EXPECT_EQ(reconnectTime(t), "Jan 2, 2026 @ 05:04");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  EXPECT_EQ(reconnectTime(t), "Dec 31, 2026 @ 23:59");
}

}  // namespace
}  // namespace quelt::commands
