#include "quelt/modules/trace/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A link planted for any log or for its older copy never makes Init or a rotation append to, or
// create, a file elsewhere: a symbolic link (to a file or to nothing) or a second name.
TEST_F(TraceTest, LogsAreNeverWrittenThroughALink) {
  TempDir outside;
  const std::string secret = "root only\n";
  WriteAll(outside / "secret", secret);
  for (const char* name : {"access.log", "trace.log", "acme.log"}) {
    for (const char* kind : {"symlink", "dangling", "hard link"}) {
      SCOPED_TRACE(std::string(name) + " as " + kind);
      TempDir cfg;
      if (std::string(kind) == "symlink")
        std::filesystem::create_symlink(outside / "secret", cfg / name);
      else if (std::string(kind) == "dangling")
        std::filesystem::create_symlink(outside / "made", cfg / name);
      else
        std::filesystem::create_hard_link(outside / "secret", cfg / name);
      auto r = Init(cfg / "config.json", Debugging);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().rfind("open " + (cfg / name).string() + ": ", 0), 0u)
          << r.error().text();
      logEveryKind();
      Access("10.0.0.5", "x");
      Acme("[INFO] acme: x");
      Reset();
    }
  }
  EXPECT_EQ(ReadAll(outside / "secret"), secret);
  EXPECT_EQ(Names(outside.path()), std::set<std::string>{"secret"});

  // The older copy: the link is replaced by the moved file, its target is left alone.
  std::filesystem::create_symlink(outside / "secret", dir_ / "trace.log.1");
  WriteAll(dir_ / "trace.log", std::string(99, 'o') + "\n");
  ASSERT_TRUE(Init(dir_ / "config.json", Debugging, 100));
  Info("after the move");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "trace.log.1"));
  EXPECT_EQ(ReadAll(dir_ / "trace.log.1"), std::string(99, 'o') + "\n");
  EXPECT_EQ(ReadAll(outside / "secret"), secret);
  // A link planted at the path after the move is not followed either: the lines stay where
  // they were going.
  std::filesystem::remove(dir_ / "trace.log");
  std::filesystem::create_symlink(outside / "secret", dir_ / "trace.log");
  Info("not through the link");
  EXPECT_EQ(ReadAll(outside / "secret"), secret);
}

// Logs go only into a folder that nobody but its owner, root and the running user can change;
// root's logs in a user's own folder are that user's files, as if the user had made them.
TEST_F(TraceTest, FolderOfTheLogsIsTrusted) {
  struct Case {
    const char* what;
    unsigned mode;
    uid_t owner, parentOwner;
    bool refused;
  };
  const Case cases[] = {
      {"own folder", 0700, 0, 0, false},
      {"writable by everybody", 0777, 0, 0, true},
      {"shared like /tmp", 01777, 0, 0, true},
      {"writable by its group", 0770, 0, 0, true},
      {"a user's own folder", 0755, 12345, 12345, false},
      {"in a folder another user can swap", 0755, 12345, 23456, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.owner || c.parentOwner) && ::geteuid() != 0) continue;  // other users need root
    TempDir root;
    const auto parent = root / "home";
    const auto cfg = parent / "cfg";
    std::filesystem::create_directories(cfg);
    ASSERT_EQ(::chmod(cfg.c_str(), c.mode), 0);
    if (c.parentOwner) {
      ASSERT_EQ(::chown(parent.c_str(), c.parentOwner, c.parentOwner), 0);
    }
    if (c.owner) {
      ASSERT_EQ(::chown(cfg.c_str(), c.owner, c.owner), 0);
    }
    auto r = Init(cfg / "config.json", Debugging);
    EXPECT_EQ(!r, c.refused) << (r ? "" : r.error().text());
    if (c.refused) {
      EXPECT_TRUE(Names(cfg).empty());
    } else {
      for (const char* name : {"access.log", "trace.log", "acme.log"}) {
        struct stat st;
        ASSERT_EQ(::stat((cfg / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, c.owner) << name;
        EXPECT_EQ(st.st_gid, c.owner) << name;
      }
    }
    Reset();
  }
}

// Two processes writing one log judge the cap by the file's own size: together they move it
// once, and every line of both is kept in the log and its older copy.
TEST_F(TraceTest, TwoProcessesRotateOnceAndKeepEveryLine) {
  constexpr std::uint64_t kCap = 128 * 1024;
  constexpr int kLines = 1000;
  const std::string payload(60, 'p');  // 20 + 7 + 8 + 60 + 1 = 96 bytes a line
  // Both open the empty log before either writes, and then write at the same time.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      bool ok = static_cast<bool>(Init(dir_ / "config.json", Debugging, kCap));
      char c = 0;
      ok = ok && ::write(ready[1], &c, 1) == 1 && ::read(go[0], &c, 1) == 0;
      for (int i = 0; ok && i < kLines; ++i) Infof("%d %05d %s", w, i, payload);
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  char opened;
  for (int w = 0; w < 2; ++w) EXPECT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(go[1]);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {ready[0], ready[1], go[0]}) ::close(fd);
  const std::string older = ReadAll(dir_ / "trace.log.1");
  const std::string current = ReadAll(dir_ / "trace.log");
  // Moved once the file was full, not earlier; lines the other writer wrote while the move was
  // under way followed the file into its older copy.
  EXPECT_GT(older.size(), kCap - 2 * 96);
  EXPECT_LE(current.size(), kCap);
  std::vector<int> next(2, 0);
  std::istringstream in(older + current);
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.size(), 95u) << line;
    const int w = line[27] - '0';
    ASSERT_TRUE(w == 0 || w == 1) << line;
    EXPECT_EQ(std::stoi(line.substr(29, 5)), next[w]) << line;  // each writer's lines in order
    next[w] = std::stoi(line.substr(29, 5)) + 1;
  }
  EXPECT_EQ(next, (std::vector<int>{kLines, kLines}));
}

}  // namespace
}  // namespace quelt::trace
