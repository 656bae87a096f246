#include "pellory/async.h"

#include <gtest/gtest.h>

#include "pellory/ratelimiter.h"
#include "pellory_support.h"

namespace quelt::pellory::testing {
namespace {

// A job that runs until its gate opens, noting its name when it starts.
asio::awaitable<Result<void>> gatedJob(std::string name, std::vector<std::string>* started,
                                       std::shared_ptr<std::atomic<bool>> gate) {
  started->push_back(name);
  while (!*gate) co_await Yield();
  co_return platform::ok();
}

TEST(JobManager, RunsOneJobPerNameAtATime) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    jobManager jobs(ex, 1000);
    std::vector<std::string> started;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto job = [&](std::string name) {
      return [name, &started, gate] { return gatedJob(name, &started, gate); };
    };
    jobs.Submit("obtain_a.test", job("first"));
    co_await Yield(3);
    EXPECT_TRUE(jobs.Has("obtain_a.test"));
    // Queued or running: a second submission of the name adds nothing.
    jobs.Submit("obtain_a.test", job("second"));
    jobs.Submit("renew_a.test", job("renewal"));
    *gate = true;
    co_await jobs.Drain();
    EXPECT_EQ(started, (std::vector<std::string>{"first", "renewal"}));
    EXPECT_FALSE(jobs.Has("obtain_a.test"));
    // Once it has ended the name can run again.
    jobs.Submit("obtain_a.test", job("again"));
    co_await jobs.Drain();
    EXPECT_EQ(started.back(), "again");
  });
}

TEST(JobManager, JobsBeyondTheWorkerLimitWaitInQueueOrder) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    jobManager jobs(ex, 2);
    std::vector<std::string> started;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    for (std::string n : {"a", "b", "c", "d"})
      jobs.Submit(n, [n, &started, gate] { return gatedJob(n, &started, gate); });
    co_await Yield(5);
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
    *gate = true;
    co_await jobs.Drain();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c", "d"}));
  });
}

asio::awaitable<Result<void>> failingJob() {
  co_return Error("boom");
}

TEST(JobManager, AFailingJobIsLoggedAndFreesItsName) {
  LogCapture log;
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    jobManager jobs(ex, 1000);
    jobs.Submit("renew_x", [] { return failingJob(); });
    co_await jobs.Drain();
    EXPECT_FALSE(jobs.Has("renew_x"));
  });
  EXPECT_TRUE(log.has("[ERROR] boom"));
}

// Drives a retry loop on a manual clock: each time the loop sleeps, the clock jumps to its wake.
struct RetryRun {
  std::shared_ptr<ManualClock> clock = NewManualClock();
  MonoTime start = clock->Monotonic();
  std::function<Result<void>(int attempt)> outcome;
  std::vector<Duration> startedAt;  // of each attempt, since the first
  std::vector<int> countsSeen;
  std::optional<Result<void>> result;

  void run(std::function<Result<void>(int attempt)> out, Context ctx = Context::Background(),
           std::function<void(RetryRun&)> onSleep = nullptr) {
    outcome = std::move(out);
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      asio::co_spawn(ex, retryLoop(this, ctx), asio::detached);
      while (!result) {
        co_await Yield();
        if (clock->Sleepers() > 0) {
          if (onSleep) onSleep(*this);
          clock->AdvanceToNextSleeper();
        }
      }
    });
  }

  static asio::awaitable<Result<void>> attempt(RetryRun* self, Context c) {
    self->startedAt.push_back(self->clock->Monotonic() - self->start);
    self->countsSeen.push_back(*c.Attempts());
    co_return self->outcome(static_cast<int>(self->startedAt.size()));
  }
  static asio::awaitable<void> retryLoop(RetryRun* self, Context ctx) {
    self->result =
        co_await doWithRetry(ctx, *self->clock, [self](Context c) { return attempt(self, c); });
  }
};

TEST(Retry, KeepsTheScheduleUntilThirtyDaysHavePassed) {
  LogCapture log;
  RetryRun r;
  r.run([](int) { return Error("order failed"); });
  ASSERT_TRUE(r.result.has_value());
  ASSERT_FALSE(*r.result);
  EXPECT_EQ(r.result->error().text(), "order failed");
  // Waits before attempts 2..13, then every 6 hours.
  const std::vector<Duration> waits = {1min,  2min,  2min,  5min, 10min, 20min,
                                       20min, 30min, 30min, 1h,   3h,    6h};
  ASSERT_GT(r.startedAt.size(), waits.size() + 2);
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(r.startedAt[i + 1] - r.startedAt[i], waits[i]) << "before attempt " << i + 2;
  for (std::size_t i = waits.size() + 1; i < r.startedAt.size(); ++i)
    EXPECT_EQ(r.startedAt[i] - r.startedAt[i - 1], Duration(6h));
  // The first eleven waits make 6 hours; then 6 hours apart until 720 hours.
  EXPECT_LT(r.startedAt.back(), Duration(720h));
  EXPECT_EQ(r.startedAt.size(), 130u);
  for (std::size_t i = 0; i < r.countsSeen.size(); ++i) EXPECT_EQ(r.countsSeen[i], int(i));
  EXPECT_TRUE(
      log.has("[ERROR] attempt 1: order failed - retrying in 1m0s (0s/720h0m0s elapsed)..."));
  EXPECT_TRUE(
      log.has("[ERROR] attempt 2: order failed - retrying in 2m0s (1m0s/720h0m0s elapsed)..."));
}

TEST(Retry, StopsOnSuccessOnNoRetryAndOnCancellation) {
  {
    RetryRun r;
    r.run([](int n) { return n < 3 ? Result<void>(Error("not yet")) : platform::ok(); });
    EXPECT_TRUE(*r.result);
    EXPECT_EQ(r.startedAt.size(), 3u);
  }
  {
    // Wrapped in another error's text, the no-retry mark still stops the loop.
    RetryRun r;
    r.run([](int) {
      Error inner = ErrNoRetry(Error("bad request"));
      return Result<void>(Error::wrap("[a.test] Obtain: " + inner.text(), inner));
    });
    EXPECT_EQ(r.startedAt.size(), 1u);
    EXPECT_EQ(r.result->error().text(), "[a.test] Obtain: bad request");
  }
  {
    RetryRun r;
    r.run([](int) { return Error(std::string(kContextCanceled)); });
    EXPECT_EQ(r.startedAt.size(), 1u);
  }
  {
    // The context ends during a wait: no further attempt.
    RetryRun r;
    Context ctx = Context::WithCancel();
    r.run([](int) { return Error("fails"); }, ctx,
          [&](RetryRun& run) {
            if (run.startedAt.size() == 2) ctx.Cancel();
          });
    EXPECT_EQ(r.startedAt.size(), 2u);
    EXPECT_EQ(r.result->error().text(), "context canceled");
  }
}

asio::awaitable<void> waitAndMark(std::shared_ptr<RingBufferRateLimiter> l, bool* passed) {
  EXPECT_TRUE(co_await l->Wait(Context::Background()));
  *passed = true;
}

asio::awaitable<void> waitInto(std::shared_ptr<RingBufferRateLimiter> l, Context c,
                               Result<void>* out) {
  *out = co_await l->Wait(c);
}

TEST(RateLimiter, LetsMaxEventsThroughPerSlidingWindow) {
  auto clock = NewManualClock();
  auto rl = NewRateLimiter(10, 1min, clock);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(co_await rl->Wait(Context::Background()));
      clock->Advance(1s);
    }
    // Used up: Allow takes nothing and says no; the 11th Wait passes one minute after the first.
    EXPECT_FALSE(rl->Allow());
    bool passed = false;
    asio::co_spawn(ex, waitAndMark(rl, &passed), asio::detached);
    co_await Yield(3);
    EXPECT_FALSE(passed);
    clock->Advance(49s);  // 59 s after the first event
    co_await Yield(3);
    EXPECT_FALSE(passed);
    clock->Advance(1s);
    co_await Yield(3);
    EXPECT_TRUE(passed);
    // The next one waits for the second event's minute.
    EXPECT_FALSE(rl->Allow());
    clock->Advance(1s);
    EXPECT_TRUE(rl->Allow());

    Context ctx = Context::WithCancel();
    Result<void> waited = platform::ok();
    asio::co_spawn(ex, waitInto(rl, ctx, &waited), asio::detached);
    co_await Yield(3);
    ctx.Cancel();
    co_await Yield(3);
    if ((waited)) {
      ADD_FAILURE() << "failed: waited";
      co_return;
    }
    EXPECT_EQ(waited.error().text(), "context canceled");
  });
}

TEST(RateLimiter, ChangesOfSizeKeepTheMostRecentEvents) {
  auto clock = NewManualClock();
  auto rl = NewRateLimiter(10, 1min, clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(rl->Allow());
    clock->Advance(1s);
  }
  rl->SetMaxEvents(5);
  EXPECT_EQ(rl->MaxEvents(), 5);
  // The kept events are those at 5..9 s: the next ticket comes at 65 s.
  clock->Advance(54s);  // now 64 s
  EXPECT_FALSE(rl->Allow());
  clock->Advance(1s);
  EXPECT_TRUE(rl->Allow());
  rl->SetWindow(0s);
  EXPECT_EQ(rl->Window(), Duration(0s));
  EXPECT_TRUE(rl->Allow());

  auto unlimited = NewRateLimiter(0, 0s, clock);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited->Allow());
  EXPECT_THROW(NewRateLimiter(-1, 1min, clock), std::logic_error);
  EXPECT_THROW(NewRateLimiter(0, 1min, clock), std::logic_error);
  EXPECT_THROW(unlimited->SetWindow(1s), std::logic_error);
  rl->Stop();
  EXPECT_FALSE(rl->Allow());
}

}  // namespace
}  // namespace quelt::pellory::testing
