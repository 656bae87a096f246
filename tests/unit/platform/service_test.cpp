#include "platform/service/service.h"

#include <gtest/gtest.h>

namespace quelt::platform::service {
namespace {

Config withOptions(std::map<std::string, std::string> options) {
  Config c;
  c.Name = "Svc";
  c.Executable = "/opt/bin/tool";
  c.Option = std::move(options);
  return c;
}

constexpr std::string_view kConfined =
    "NoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=read-only\nPrivateTmp=yes\n"
    "PrivateDevices=yes\nRestrictSUIDSGID=yes\nProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectControlGroups=yes\n"
    "ProtectClock=yes\nProtectHostname=yes\nLockPersonality=yes\nRestrictRealtime=yes\n"
    "RestrictNamespaces=yes\nSystemCallArchitectures=native\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";

// Every word of the command line is quoted, so blanks, quotes, specifiers and variables reach
// the program as they were given; the writable paths likewise. The service is confined, runs as
// the account it is given and keeps only the capabilities it is given.
TEST(Service, UnitQuotesTheCommandLineAndMapsTheOptions) {
  Config c = withOptions({{"OnFailure", "restart"}, {"OnFailureDelayDuration", "5s"}});
  c.DisplayName = "Svc 100%";
  c.Description = "A service.";
  c.Arguments = {"run", "--config", "/home/a b/c\"d\\e$HOME%i.json"};
  c.User = "alice";
  c.Group = "12345";
  c.WritablePaths = {"/home/a b/c\"d\\e$HOME%i"};
  auto s = New(nullptr, c);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->UnitText(),
            "[Unit]\n"
            "Description=Svc 100%% - A service.\n"
            "After=network-online.target\nWants=network-online.target\n\n"
            "[Service]\n"
            "ExecStart=\"/opt/bin/tool\" \"run\" \"--config\" "
            "\"/home/a b/c\\\"d\\\\e$$HOME%%i.json\"\n"
            "Restart=on-failure\nRestartSec=5\nSyslogIdentifier=Svc\nUser=alice\nGroup=12345\n" +
                std::string(kConfined) +
                "ReadWritePaths=\"/home/a b/c\\\"d\\\\e$HOME%%i\"\n"
                "CapabilityBoundingSet=\n\n"
                "[Install]\nWantedBy=multi-user.target\n");

  c.Capabilities = {"CAP_NET_BIND_SERVICE"};
  s = New(nullptr, c);
  ASSERT_TRUE(s);
  EXPECT_NE(s->UnitText().find("\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                               "AmbientCapabilities=CAP_NET_BIND_SERVICE\n\n"),
            std::string::npos);
}

TEST(Service, DelaysConvertToSecondsOrMilliseconds) {
  for (auto [delay, line] : {std::pair{"1m", "RestartSec=60\n"},
                             {"2h", "RestartSec=7200\n"},
                             {"500ms", "RestartSec=500ms\n"}}) {
    auto s = New(nullptr, withOptions({{"OnFailureDelayDuration", delay}}));
    ASSERT_TRUE(s) << delay;
    EXPECT_NE(s->UnitText().find(line), std::string::npos) << delay;
  }
}

TEST(Service, SettingsThatWouldBreakTheUnitAreRefused) {
  struct Case {
    const char* what;
    Config config;
  };
  Config newline = withOptions({});
  newline.Arguments = {"a\nExecStartPre=/bin/evil"};
  Config name = withOptions({});
  name.Name = "../etc/passwd";
  Config relative = withOptions({});
  relative.Executable = "bin/tool";
  Config description = withOptions({});
  description.Description = "x\n[Service]";
  Config path = withOptions({});
  path.WritablePaths = {"/a\nExecStartPre=/bin/evil"};
  Config relativePath = withOptions({});
  relativePath.WritablePaths = {"-/a"};
  Config user = withOptions({});
  user.User = "root\nAmbientCapabilities=~";
  Config capability = withOptions({});
  capability.Capabilities = {"CAP_SYS_ADMIN CAP_NET_RAW\n"};
  const Case cases[] = {
      {"line break in an argument", newline},
      {"path as a name", name},
      {"relative executable", relative},
      {"line break in the description", description},
      {"line break in a writable path", path},
      {"writable path that is not absolute", relativePath},
      {"line break in the account", user},
      {"line break in a capability", capability},
      {"unknown failure action", withOptions({{"OnFailure", "reboot"}})},
      {"delay without a unit", withOptions({{"OnFailureDelayDuration", "5"}})},
      {"unknown start type", withOptions({{"StartType", "sometimes"}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(New(nullptr, c.config)) << c.what;
}

}  // namespace
}  // namespace quelt::platform::service
