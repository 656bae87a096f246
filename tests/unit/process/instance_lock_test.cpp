/*
 * Checks that one process at a time can hold an instance, first with the lock file alone and then
 * with real child processes. Claimer forks a child that waits on one pipe, runs ClaimInstance,
 * reports the outcome on a second and, if it won, lives until a third is closed. The pipes signal
 * by end of file, which comes when the last write end is closed, so each process has to close the
 * ends it does not use.
 */
#include "quelt/modules/process/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelt/configuration.h"
#include "quelt/modules/process/claim.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::process {
namespace {

namespace asio = boost::asio;
using quelt::testing::TempDir;

TEST(InstanceLock, OneHolderAtATimeUntilItIsReleased) {
  TempDir dir;
  auto config = dir / "config.json";
  // The result has two layers: an error means the lock file could not be used, while an empty
  // optional means somebody else holds the lock.
  auto first = InstanceLock::TryAcquire(config);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(quelt::testing::ModeOf(dir / "config.json.lock"), 0600u);

  auto second = InstanceLock::TryAcquire(config);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  // Destroying the held lock releases it, so the third attempt succeeds within the same process.
  first->reset();
  auto third = InstanceLock::TryAcquire(config);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());

  auto broken = InstanceLock::TryAcquire(dir / "missing" / "config.json");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("missing/config.json.lock"), std::string::npos);
}

// A `start` stand-in in a child process: waits for the starting signal, claims the instance,
// reports 'A' (acquired), 'R' (already running) or 'E' and the error, and, when it won, keeps
// the instance until the parent closes `stop`.
struct Claimer {
  pid_t pid = -1;
  int result = -1;

  // closeInChild lists the parent's write ends that the child inherits. Left open in a child, they
  // would hold back the end of file that it or a sibling waits for.
  static Claimer Start(const std::string& configPath, int monitorPort, int go, int stop,
                       const std::vector<int>& closeInChild) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    Claimer c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::close(fds[0]);
      for (int fd : closeInChild) ::close(fd);
      run(configPath, monitorPort, go, stop, fds[1]);
    }
    ::close(fds[1]);
    // The parent closed its own write end just before, so Report ends as soon as the child closes
    // or exits.
    c.result = fds[0];
    return c;
  }

  // Reads to end of file, so it blocks until the child has made its decision.
  std::string Report() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(result, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(result);
    // -1 stands for a child that was ended by a signal and has no exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Leaves through _exit in every path, so the child does not run the test program's exit handlers
  // or flush output buffers copied by the fork. Code 0 is a normal end, 3 an exception from the
  // coroutine, 4 an event loop that ran out of work.
  [[noreturn]] static void run(const std::string& configPath, int monitorPort, int go, int stop,
                               int result) {
    resetConfiguration();
    configuration().ConfigPath = configPath;
    if (monitorPort > 0) configuration().Monitor = MonitorConfig{monitorPort};
    char c;
    // Nothing is ever written to go; the read returns 0 once the parent and its children have
    // closed their write ends.
    while (::read(go, &c, 1) > 0) {
    }
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto claim = co_await ClaimInstance();
          std::string report = !claim                      ? "E" + claim.error().text()
                               : *claim == Claim::Acquired ? "A"
                                                           : "R";
          (void)!::write(result, report.data(), report.size());
          ::close(result);
          // Losers and failures leave at once, so stop is not used by them and may be -1.
          if (!claim || *claim != Claim::Acquired) ::_exit(0);
          asio::posix::stream_descriptor wait(ioc, stop);
          boost::system::error_code ec;
          // Waits for the end of file on stop while the event loop keeps running, so whatever the
          // claim set up in it stays served.
          co_await wait.async_read_some(asio::buffer(&c, 1),
                                        asio::redirect_error(asio::use_awaitable, ec));
          ::_exit(0);
        },
        [](std::exception_ptr) { ::_exit(3); });
    ioc.run();
    ::_exit(4);
  }
};

TEST(InstanceLock, OfTwoStartsAtTheSameMomentExactlyOneRuns) {
  TempDir dir;
  std::string config = (dir / "config.json").string();
  for (int round = 0; round < 3; ++round) {
    int go[2], stop[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(stop), 0);
    std::vector<int> parentEnds{go[1], stop[1]};
    // Both children block on go until the parent closes it, which brings their claims as close
    // together as possible.
    Claimer a = Claimer::Start(config, 0, go[0], stop[0], parentEnds);
    Claimer b = Claimer::Start(config, 0, go[0], stop[0], parentEnds);
    ::close(go[0]);
    ::close(stop[0]);
    ::close(go[1]);  // both children start now

    // Each child closes its result pipe straight after writing, so both reports arrive although
    // the winner is still alive.
    std::string ra = a.Report(), rb = b.Report();
    EXPECT_TRUE((ra == "A" && rb == "R") || (ra == "R" && rb == "A")) << ra << " / " << rb;
    Claimer& winner = ra == "A" ? a : b;
    Claimer& loser = ra == "A" ? b : a;
    EXPECT_EQ(loser.Wait(), 0);

    // A later start that loaded the winner's record stops at the port check.
    int port = nlohmann::json::parse(quelt::testing::ReadAll(config))["monitor"]["port"];
    int go2[2];
    ASSERT_EQ(::pipe(go2), 0);
    ::close(go2[1]);
    // A write end of stop left in this child would keep the winner waiting for as long as the
    // child lived. The go pipe is already closed for writing, so it starts at once.
    Claimer late = Claimer::Start(config, port, go2[0], -1, {stop[1]});
    ::close(go2[0]);
    EXPECT_EQ(late.Report(), "R");
    EXPECT_EQ(late.Wait(), 0);

    ::close(stop[1]);
    EXPECT_EQ(winner.Wait(), 0);
    // The lock went with the winner's process.
    auto after = InstanceLock::TryAcquire(config);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->has_value()) << "round " << round;
  }
}

TEST(InstanceLock, AnUnusableLockFileIsReportedAsAListenerFailure) {
  TempDir dir;
  std::string config = (dir / "missing" / "config.json").string();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  ::close(go[1]);
  Claimer c = Claimer::Start(config, 0, go[0], -1, {});
  ::close(go[0]);
  std::string report = c.Report();
  // Searching backwards from position 0 can match just at the start, so this tests the prefix: the
  // E of the report, then the error text.
  EXPECT_EQ(report.rfind("Ecould not create local listener to lock tunnel - open ", 0), 0u)
      << report;
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace quelt::process
