/*
 * Runs named jobs on a limited number of coroutine workers, and repeats a failing operation on a
 * fixed schedule. Submit queues a job and starts a worker while the limit allows; a worker takes
 * jobs until the queue is empty, and the last one to end wakes those waiting in Drain. Queue,
 * names, worker count and waiters share one mutex, which is not held while a job runs. doWithRetry
 * is separate: it passes its attempt count through the context and stops on the mark set by
 * ErrNoRetry.
 */
#include "pellory/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pellory/log.h"
#include "platform/blocking.h"

namespace quelt::pellory {

namespace {

class NoRetryCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "pellory.noretry"; }
  std::string message(int) const override { return "no retry"; }
};

// Error categories are compared by address, so the mark is recognized only if there is a single
// instance.
const std::error_category& noRetryCategory() {
  static NoRetryCategory c;
  return c;
}

std::mutex backgroundMu;
asio::any_io_executor& background() {
  static asio::any_io_executor ex = platform::BlockingPool().get_executor();
  return ex;
}

}  // namespace

asio::any_io_executor BackgroundExecutor() {
  std::lock_guard lock(backgroundMu);
  return background();
}

void SetBackgroundExecutor(asio::any_io_executor executor) {
  std::lock_guard lock(backgroundMu);
  background() = std::move(executor);
}

// The executor is read once, on the first call; a later SetBackgroundExecutor does not move this
// manager.
jobManager& Jobs() {
  static jobManager jobs(BackgroundExecutor(), 1000);
  return jobs;
}

jobManager::jobManager(asio::any_io_executor executor, int maxJobs)
    : maxConcurrentJobs(maxJobs), executor_(std::move(executor)) {}

void jobManager::Submit(std::string name, Job job) {
  {
    std::lock_guard lock(mu_);
    if (names_.count(name)) return;
    names_.insert(name);
    queue_.push_back(namedJob{std::move(name), std::move(job)});
    if (activeWorkers_ >= maxConcurrentJobs) return;
    // Counted before the spawn, so that the limit holds and Drain already sees a worker that has
    // not started.
    ++activeWorkers_;
  }
  // Outside the lock: the worker may start at once on this thread.
  asio::co_spawn(executor_, worker(), [this](std::exception_ptr e) {
    // Only an escaped programming error lands here; the worker's count stays right.
    if (e) workerEnded();
  });
}

bool jobManager::Has(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.count(name) > 0;
}

void jobManager::workerEnded() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    --activeWorkers_;
    if (activeWorkers_ == 0 && queue_.empty()) wake.swap(idleWaiters_);
  }
  // Called without the lock, so a waiter may use the manager again.
  for (auto& w : wake) w();
}

asio::awaitable<void> jobManager::worker() {
  for (;;) {
    namedJob next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Result<void> r = platform::ok();
    try {
      r = co_await next.job();
    } catch (const std::exception& e) {
      r = Error(e.what());
    }
    // A job cut short by its context's end (a shutdown) is no failure.
    if (!r && !IsCanceled(r.error())) Logf("[ERROR] %v", r.error());
    std::lock_guard lock(mu_);
    // The name is freed after the job has ended, so a job that submits its own name while running
    // is ignored.
    names_.erase(next.name);
  }
  workerEnded();
}

asio::awaitable<void> jobManager::Drain() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // Check and registration happen under one lock, so the last worker cannot end between them
        // and leave the waiter asleep.
        std::unique_lock lock(mu_);
        if (activeWorkers_ == 0 && queue_.empty()) {
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        // The handler can only be moved, but std::function needs a copyable callable, hence the
        // shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        idleWaiters_.push_back([shared] { asio::post(std::move(*shared)); });
      },
      asio::use_awaitable);
}

Error ErrNoRetry(Error cause) {
  // The mark is a code on a node below the cause's text; callers only ever test for the mark.
  std::string text = cause.text();
  return Error::wrap(text, Error(text, std::error_code(1, noRetryCategory())));
}

bool IsNoRetry(const Error& e) {
  return e.isCategory(noRetryCategory());
}

// The first attempt runs at once; the waits then follow retryIntervals: 1, 2, 2, 5 minutes and so
// on, with the last one, 6 hours, repeating until the limit.
asio::awaitable<Result<void>> doWithRetry(Context ctx, Clock& clock, Attempt attempt) {
  const Context run = ctx.WithAttemptCounter();
  auto attempts = run.Attempts();
  const MonoTime start = clock.Monotonic();
  int index = -1;
  std::optional<Error> last;
  while (clock.Monotonic() - start < maxRetryDuration) {
    if (run.Done()) co_return Canceled();
    if (index >= 0) {
      if (!co_await clock.Sleep(retryIntervals[static_cast<std::size_t>(index)], run))
        co_return Canceled();
      // A long wait may cross the limit; then no further attempt is made and the last error is
      // returned.
      if (clock.Monotonic() - start >= maxRetryDuration) break;
    }
    auto r = co_await attempt(run);
    // Raised after the attempt, so the first one sees 0 and the second 1, which is what sends
    // ACMEManager::Issue to the test CA.
    int made = ++*attempts;
    if (r) co_return platform::ok();
    if (r.error().text() == kContextCanceled || IsNoRetry(r.error())) co_return r;
    last = r.error();
    if (index < static_cast<int>(retryIntervals.size()) - 1) ++index;
    Duration elapsed = clock.Monotonic() - start;
    if (elapsed < maxRetryDuration) {
      Logf("[ERROR] attempt %d: %v - retrying in %s (%s/%s elapsed)...", made, r.error(),
           FormatDuration(retryIntervals[static_cast<std::size_t>(index)]), FormatDuration(elapsed),
           FormatDuration(maxRetryDuration));
      continue;
    }
    Logf("[ERROR] final attempt: %v - giving up (%s/%s elapsed)...", r.error(),
         FormatDuration(elapsed), FormatDuration(maxRetryDuration));
    co_return r;
  }
  if (last) co_return *last;
  co_return platform::ok();
}

}  // namespace quelt::pellory
