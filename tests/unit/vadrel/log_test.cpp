/*
 * Checks the key-value logger, whose lines are flat lists of alternating keys and values. A
 * recording logger appends each line to the fixture, and the tests compare what arrived. Level and
 * package logger are process-wide, so the fixture puts both back after each test.
 */
#include "vadrel/log/log.h"

#include <gtest/gtest.h>

namespace quelt::vadrel::log {
namespace {

class KeyValueLogTest : public ::testing::Test {
 protected:
  // The recording function points into this fixture, so the package logger must not keep it once
  // the test object is gone.
  void TearDown() override {
    SetLevel(Information);
    SetLogger(nullptr);
  }
  LoggerPtr recorder() {
    return Logger::New([this](const KeyValues& kv) {
      lines.push_back(kv);
      return platform::ok();
    });
  }
  std::vector<KeyValues> lines;
};

TEST_F(KeyValueLogTest, LogWithAndLevels) {
  auto l = recorder();
  // A lone value gets the key "message". Of these five calls the empty one succeeds without
  // producing a line.
  ASSERT_TRUE(Log(l, {"only"}));
  ASSERT_TRUE(Log(l, {"k", "v", "k2", "v2"}));
  ASSERT_TRUE(Log(l, {}));
  ASSERT_TRUE(Log(With(l, Values("port", 80)), {"x"}));
  Warn(l, {"careful"});
  EXPECT_EQ(lines, (std::vector<KeyValues>{{"message", "only"},
                                           {"k", "v", "k2", "v2"},
                                           {"port", "80", "message", "x"},
                                           {"level", "warning", "message", "careful"}}));

  lines.clear();
  SetLevel(Warning);
  // A dropped line still returns a logger.
  EXPECT_NE(Debug(l, {"dropped"}), nullptr);
  Info(l, {"dropped"});
  Warn(l, {"kept"});
  Error(l, {"kept too"});
  EXPECT_EQ(lines, (std::vector<KeyValues>{{"level", "warning", "message", "kept"},
                                           {"level", "error", "message", "kept too"}}));
}

TEST_F(KeyValueLogTest, AbsentLoggers) {
  auto r = Log(nullptr, {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid logger pointer");
  EXPECT_EQ(With(nullptr, {"a", "b"}), nullptr);
  EXPECT_EQ(Info(nullptr, {"x"}), nullptr);
  Fatal(nullptr, {"x"});  // does nothing, the process goes on
  Info({"package logger absent"});

  SetLogger(recorder());
  Error({"through the package logger"});
  EXPECT_EQ(lines,
            (std::vector<KeyValues>{{"level", "error", "message", "through the package logger"}}));
}

}  // namespace
}  // namespace quelt::vadrel::log
