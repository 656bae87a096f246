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

// Every word of the command line is quoted, so blanks, quotes, specifiers and variables reach
// the program as they were given.
TEST(Service, UnitQuotesTheCommandLineAndMapsTheOptions) {
  Config c = withOptions({{"OnFailure", "restart"}, {"OnFailureDelayDuration", "5s"}});
  c.DisplayName = "Svc 100%";
  c.Description = "A service.";
  c.Arguments = {"run", "--config", "/home/a b/c\"d\\e$HOME%i.json"};
  auto s = New(nullptr, c);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->UnitText(),
            "[Unit]\n"
            "Description=Svc 100%% - A service.\n"
            "After=network-online.target\nWants=network-online.target\n\n"
            "[Service]\n"
            "ExecStart=\"/opt/bin/tool\" \"run\" \"--config\" "
            "\"/home/a b/c\\\"d\\\\e$$HOME%%i.json\"\n"
            "Restart=on-failure\nRestartSec=5\nSyslogIdentifier=Svc\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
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
  const Case cases[] = {
      {"line break in an argument", newline},
      {"path as a name", name},
      {"relative executable", relative},
      {"line break in the description", description},
      {"unknown failure action", withOptions({{"OnFailure", "reboot"}})},
      {"delay without a unit", withOptions({{"OnFailureDelayDuration", "5"}})},
      {"unknown start type", withOptions({{"StartType", "sometimes"}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(New(nullptr, c.config)) << c.what;
}

}  // namespace
}  // namespace quelt::platform::service
