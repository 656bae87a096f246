// Locks, folders and child processes as other local users and killed writers meet them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/process/child.h"
#include "platform/process/exit.h"
#include "platform/trusted_path.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::platform {
namespace {

using quelt::testing::ModeOf;
using quelt::testing::ReadAll;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;

TEST(FileLock, EachByteHasOneHolderAtATime) {
  TempDir dir;
  auto path = dir / "config.json.lock";
  // The lock file does not exist yet, so this call also creates it, and the mode check below sees
  // what Acquire chose.
  auto held = FileLock::Acquire(path, 1, std::chrono::seconds(5));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(ModeOf(path), 0600u);
  // TryAcquire answers in two layers: the outer result is false on failure, the inner optional is
  // empty when someone else holds the byte. A busy byte is therefore a success without a value,
  // even when the holder is this same process.
  auto again = FileLock::TryAcquire(path, 1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto other = FileLock::TryAcquire(path, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->has_value());

  // A waiter gets the byte once the holder lets go.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = FileLock::Acquire(path, 1, std::chrono::seconds(5));
    got = static_cast<bool>(lock);
  });
  // The pause gives the waiter time to reach its blocking call. Moving the lock into a local whose
  // scope ends at once then releases byte 1, and the join makes the final read of `got` certain to
  // follow its write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  { FileLock released = std::move(*held); }
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(FileLock, NeverFollowsOrCreatesThroughALink) {
  TempDir dir;
  // The link dangles on purpose: an open that followed it could create `elsewhere`, which the last
  // check of this part rules out.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "config.json.lock");
  auto r = FileLock::TryAcquire(dir / "config.json.lock", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  // Opening a FIFO can block until its other end is opened, so the lock has to refuse one instead
  // of hanging on it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(FileLock::Acquire(dir / "fifo", 1, std::chrono::seconds(1)));
}

// A held lock is waited for a bound, naming its holder, and a lock file that another user can
// change is never used.
TEST(FileLock, WaitIsBoundedAndNamesTheHolder) {
  TempDir dir;
  const auto path = dir / "config.json.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe only after its lock attempt, so the parent cannot start
  // waiting too early. It then sleeps with the lock held until it is killed, and does not return
  // into the test runner.
  if (child == 0) {
    auto lock = FileLock::TryAcquire(path, 1);
    const char ok = lock && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  std::vector<std::string> told;
  const auto began = std::chrono::steady_clock::now();
  auto r = FileLock::Acquire(path, 1, std::chrono::milliseconds(300),
                             [&](const std::string& holder) { told.push_back(holder); });
  const auto waited = std::chrono::steady_clock::now() - began;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The results are checked only after the child is killed and reaped, so a failed assertion here
  // cannot leave it paused and holding the lock.
  ASSERT_FALSE(r);
  const std::string holder = "process " + std::to_string(child);
  // The callback runs once for the whole wait, not once per attempt, hence exactly one entry.
  EXPECT_EQ(told, std::vector<std::string>{holder});
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_NE(r.error().text().find(path.string()), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(holder), std::string::npos) << r.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The holder gone, the lock is free at once.
  EXPECT_TRUE(FileLock::Acquire(path, 1, std::chrono::milliseconds(300)));

  // Byte 0 is free here, so the refusal can only come from the file's mode.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(FileLock::TryAcquire(path, 0));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto other = FileLock::Acquire(path, 1, std::chrono::milliseconds(300));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), std::make_error_code(std::errc::operation_not_permitted));
  }
}

// Root's lock file in a user's own folder is the user's, so the user's own commands can lock it.
TEST(FileLock, MadeByRootInAUsersFolderItIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 12345, 12345), 0);
  // Root creates the file, yet its owner and group must come from the folder. The ids need no
  // account behind them, since chown takes plain numbers.
  ASSERT_TRUE(FileLock::TryAcquire(dir / "config.json.lock", 0));
  struct stat st;
  ASSERT_EQ(::stat((dir / "config.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12345u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Which stored files and folders may be run or written into; as root, another user is uid 65534.
TEST(TrustedPath, AnythingAnotherUserCanChangeIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  TempDir dir;
  const auto folder = dir / "v0.15.0";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const auto exe = folder / "quelt";
  WriteAll(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  // The untouched setup must pass first; otherwise the refusals below would prove nothing about
  // the change each case plants.
  ASSERT_TRUE(CheckOnlyOwnerCanChange(exe));

  // `plant` makes one change to the shared file or folder, and `named` is the path the error must
  // blame, which is the folder when the folder is at fault.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::filesystem::path named;
  };
  const std::vector<Case> cases = {
      {"file writable by all", [&] { ::chmod(exe.c_str(), 0777); }, exe},
      {"file of another user", [&] { (void)::chown(exe.c_str(), 65534, 0); }, exe},
      {"folder of another user", [&] { (void)::chown(folder.c_str(), 65534, 0); }, folder},
      {"folder writable by its group", [&] { ::chmod(folder.c_str(), 0775); }, folder},
      {"link",
       [&] {
         // The target remains a good file in a good folder, so only the link itself can cause the
         // refusal.
         std::filesystem::rename(exe, folder / "real");
         std::filesystem::create_symlink(folder / "real", exe);
       },
       exe},
  };
  for (const auto& c : cases) {
    c.plant();
    auto r = CheckOnlyOwnerCanChange(exe);
    ASSERT_FALSE(r) << c.what;
    // Searching backwards from position 0 tests for a prefix. The added space matters: when the
    // folder is expected, an error starting with the path of `quelt` inside it has a slash there
    // and does not match.
    EXPECT_EQ(r.error().text().rfind(c.named.string() + " ", 0), 0u) << r.error().text();
    // Undo for the next case.
    ::lchown(exe.c_str(), 0, 0);
    (void)::chown(folder.c_str(), 0, 0);
    ::chmod(folder.c_str(), 0755);
    if (std::filesystem::is_symlink(exe)) {
      std::filesystem::remove(exe);
      std::filesystem::rename(folder / "real", exe);
    }
    ::chmod(exe.c_str(), 0755);
    // Passing again shows that the undo worked, so the next case starts from a clean state and
    // fails for its own reason.
    ASSERT_TRUE(CheckOnlyOwnerCanChange(exe)) << c.what;
  }
}

TEST(TrustedPath, OwnFoldersAreMadeHereOrRefused) {
  TempDir dir;
  const auto made = dir / "updates";
  ::umask(077);
  // Under umask 077 a plain mkdir with 0755 would give 0700, so reaching 0755 requires setting the
  // mode explicitly after creation.
  ASSERT_TRUE(MakeOwnFolder(made, 0755));
  ::umask(022);
  EXPECT_EQ(ModeOf(made), 0755u);
  ::chmod(made.c_str(), 0777);
  ASSERT_TRUE(MakeOwnFolder(made, 0755));  // ours: used, and made safe again
  EXPECT_EQ(ModeOf(made), 0755u);

  // The link leads to a real directory, so a refusal is about the link and not about a missing
  // target.
  std::filesystem::create_directory(dir / "target");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(MakeOwnFolder(dir / "link", 0755));
  EXPECT_FALSE(MakeFolderNoLink(dir / "link", 0755));
  WriteAll(dir / "file", "x");
  EXPECT_FALSE(MakeOwnFolder(dir / "file", 0755));
  EXPECT_TRUE(MakeFolderNoLink(made, 0755));

  // Skipping this late drops only the ownership part; the checks above have already run for
  // ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
  auto r = MakeOwnFolder(made, 0755);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("owned by another user"), std::string::npos);
}

// True once the process has no readable stat line or is a zombie, which has ended but still awaits
// its parent. The state letter follows the last ')', because the command name may itself contain
// one: in "42 (sh) Z 1" that is index 6, so the state is at index 8.
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The shell waits on a background sleep, so the limit strikes while both run, and the sleep is the
// one that must not survive. A limit of 300 ms is reported in whole seconds, hence "0s".
TEST(RunQuiet, TimeLimitEndsWhatTheChildStarted) {
  TempDir dir;
  const auto pidFile = dir / "pid";
  auto run =
      process::RunQuiet("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile.string() + "; wait"},
                        std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "timed out after 0s");
  const int pid = std::stoi(ReadAll(pidFile));
  // Polls for about 2 seconds, far less than the 30 of the sleep, so its natural end cannot pass
  // the test.
  for (int i = 0; i < 100 && !processGone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(processGone(pid));
}

// The pid that `script` wrote to `pidFile` once it has been written, else 0.
int pidFrom(const std::filesystem::path& pidFile) {
  // Tries for about 5 seconds. The shell's redirection creates the file before echo fills it, so a
  // missing or empty file means trying again.
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(pidFile);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Gives the process about 2 seconds to end. A survivor is killed so that it does not outlive the
// test, but the result still reports that it had to be.
bool endsSoon(int pid) {
  for (int i = 0; i < 100 && !processGone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool gone = processGone(pid);
  if (!gone) ::kill(pid, SIGKILL);
  return gone;
}

// Without a `wait` the shell exits normally while its sleep is still running, so this covers
// cleanup after success, not after a timeout.
TEST(RunQuiet, WhatTheChildLeftRunningEndsWithIt) {
  TempDir dir;
  const auto pidFile = dir / "pid";
  auto run = process::RunQuiet(
      "/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile.string() + "; echo v0.15.0"},
      std::chrono::seconds(10));
  ASSERT_TRUE(run && run->Success());
  const int pid = pidFrom(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(endsSoon(pid));
}

// The block runs in a separate process, which leaves through process::Exit while a detached thread
// is still inside RunQuiet. It first waits for the pid file, so that the shell is known to be
// running when Exit is called.
TEST(RunQuietDeathTest, TheProcessEndingEndsTheChildGroup) {
  TempDir dir;
  const auto pidFile = dir / "pid";
  EXPECT_EXIT(
      {
        std::thread([&] {
          (void)process::RunQuiet("/bin/sh", {"-c", "echo $$ > " + pidFile.string() + "; sleep 30"},
                                  std::chrono::seconds(60));
        }).detach();
        (void)pidFrom(pidFile);
        process::Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Variables of the exited process are not visible here, so the pid is read again from the file.
  const int pid = pidFrom(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(endsSoon(pid));
}

TEST(RunQuiet, KeepsWhatTheChildSaidWhenAsked) {
  std::string said;
  auto run = process::RunQuiet("/bin/sh", {"-c", "echo out; echo refused >&2; exit 3"},
                               std::chrono::seconds(10), &said);
  // A nonzero exit status is not a failure of RunQuiet: the result holds a value and carries the
  // status 3.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(said, "out\nrefused\n");
  said.clear();
  // Of 10000 bytes written only 4096 are kept, and the child still succeeds, so excess output is
  // dropped without failing the run.
  run = process::RunQuiet("/bin/sh", {"-c", "head -c 10000 /dev/zero | tr '\\0' x"},
                          std::chrono::seconds(10), &said);
  ASSERT_TRUE(run && run->Success());
  EXPECT_EQ(said.size(), 4096u);
}

}  // namespace
}  // namespace quelt::platform
