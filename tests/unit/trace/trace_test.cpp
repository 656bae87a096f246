#include "quelt/modules/trace/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::trace {
namespace {

using quelt::testing::ModeOf;
using quelt::testing::Names;
using quelt::testing::ReadAll;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;

class TraceTest : public ::testing::Test {
 protected:
  void TearDown() override { Reset(); }

  void logEveryKind() {
    Debug("d");
    Debugf("df %d", 1);
    Info("i");
    Infof("if %s", "x");
    Warn("w");
    Warnf("wf %v", true);
    Error("e");
    Errorf("ef %q", "q");
  }

  // The lines of trace.log without their date and time.
  std::vector<std::string> traceLines() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir_ / "trace.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }

  TempDir dir_;
};

TEST_F(TraceTest, NothingBeforeInit) {
  EXPECT_EQ(Level(), Warning);
  logEveryKind();
  Access("10.0.0.5", "x");
  Acme("[INFO] acme: x");
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(TraceTest, LevelFiltersTraceLines) {
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"[DEBUG] d",   "[DEBUG] df 1",    "[INFO] i",
                                        "[INFO] if x", "[WARN] w",        "[WARN] wf true",
                                        "[ERROR] e",   "[ERROR] ef \"q\""};
  const Case cases[] = {
      {0, all},
      {2, {all.begin() + 4, all.end()}},
      {3, {all.begin() + 6, all.end()}},
      {4, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "trace.log");
    ASSERT_TRUE(Init(dir_ / "config.json", c.level));
    logEveryKind();
    EXPECT_EQ(traceLines(), c.want) << "level " << c.level;
  }
}

TEST_F(TraceTest, LineLayoutAndFiles) {
  WriteAll(dir_ / "trace.log", "earlier line\n");
  ASSERT_TRUE(Init(dir_ / "config.json", Debugging));
  Access("10.0.0.5", "x");
  Acme("[INFO] acme: obtaining\n");
  AcmeWriter()("[WARN] acme: retry");
  Info("ends with newline\n");
  Debug("a", 2);

  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string access = ReadAll(dir_ / "access.log");
  ASSERT_EQ(access.size(), 20u + 13u);
  EXPECT_TRUE(std::regex_match(access.substr(0, 20), stamp)) << access;
  EXPECT_EQ(access.substr(20), "[10.0.0.5] x\n");

  std::string acme = ReadAll(dir_ / "acme.log");
  EXPECT_EQ(acme.substr(20, 25), "[INFO] acme: obtaining\n20");
  EXPECT_NE(acme.find(" [WARN] acme: retry\n"), std::string::npos);

  std::string traceLog = ReadAll(dir_ / "trace.log");
  EXPECT_TRUE(traceLog.starts_with("earlier line\n"));
  EXPECT_NE(traceLog.find(" [INFO] ends with newline\n2"), std::string::npos);
  EXPECT_NE(traceLog.find(" [DEBUG] a%!(EXTRA int=2)\n"), std::string::npos);
  for (const char* name : {"access.log", "trace.log", "acme.log"})
    EXPECT_EQ(ModeOf(dir_ / name) & 0600, 0600u) << name;
}

TEST_F(TraceTest, InitErrors) {
  auto missing = dir_ / "nope" / "config.json";
  auto r = Init(missing, Errors);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stat " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_EQ(Level(), Errors);  // set before the failure
  Error("dropped");
  EXPECT_TRUE(Names(dir_.path()).empty());

  WriteAll(dir_ / "file", "");
  r = Init(dir_ / "file" / "config.json", Warning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (dir_ / "file").string() + " is not a directory");

  std::filesystem::create_directory(dir_ / "trace.log");
  r = Init(dir_ / "config.json", Warning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (dir_ / "trace.log").string() + ": is a directory");
  Access("h", "kept");  // access.log opened before the failure stays in use
  EXPECT_NE(ReadAll(dir_ / "access.log").find("[h] kept"), std::string::npos);
}

TEST_F(TraceTest, FilesAreCappedAndKeepTheNewestLines) {
  constexpr std::uint64_t kCap = 1000;
  // What a file held before the start counts towards its cap.
  const std::string earlier = std::string(979, 'o') + "\n";
  WriteAll(dir_ / "trace.log", earlier);
  ASSERT_TRUE(Init(dir_ / "config.json", Debugging, kCap));
  Info("first");
  EXPECT_EQ(ReadAll(dir_ / "trace.log.1"), earlier);
  EXPECT_EQ(ReadAll(dir_ / "trace.log").substr(20), "[INFO] first\n");
  const std::pair<const char*, std::function<void(int)>> files[] = {
      {"access.log", [](int i) { Access("10.0.0.5", i); }},
      {"trace.log", [](int i) { Infof("%d", i); }},
      {"acme.log", [](int i) { Acme(std::to_string(i)); }},
  };
  constexpr int kLines = 200;
  for (const auto& [name, write] : files) {
    for (int i = 0; i < kLines; ++i) write(i);
    std::string current = ReadAll(dir_ / name);
    std::string older = ReadAll(dir_ / (std::string(name) + ".1"));
    EXPECT_LE(current.size(), kCap) << name;
    EXPECT_LE(older.size(), kCap) << name;
    EXPECT_GT(older.size() + current.size(), kCap) << name;  // a whole cap's worth is kept
    // The older file and then the current one hold a run of lines ending with the newest.
    std::istringstream in(older + current);
    std::vector<int> numbers;
    for (std::string line; std::getline(in, line);) {
      ASSERT_GT(line.size(), 20u) << name << ": " << line;
      numbers.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kLines - 1) << name;
    for (std::size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << name;
  }
}

TEST_F(TraceTest, ConcurrentLinesNeverInterleave) {
  ASSERT_TRUE(Init(dir_ / "config.json", Debugging));
  constexpr int kThreads = 8, kLines = 500;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Infof("%d %s", t, payload);
    });
  for (auto& th : threads) th.join();
  auto lines = traceLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex line(R"(\[INFO\] \d p{300})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace quelt::trace
