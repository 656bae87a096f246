// Background work of the certificate manager held in order: named jobs that never run twice at
// once, and the retry schedule of obtaining and renewing (growing waits, 30 days at most).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pellory/clock.h"
#include "pellory/context.h"
#include "platform/error.h"

namespace quelt::pellory {

namespace asio = boost::asio;

using Job = std::function<asio::awaitable<Result<void>>()>;

struct namedJob {
  std::string name;
  Job job;
};

class jobManager {
 public:
  jobManager(asio::any_io_executor executor, int maxConcurrentJobs);
  jobManager(const jobManager&) = delete;
  jobManager& operator=(const jobManager&) = delete;

  // Queues the job unless one of that name is queued or running; a job's error is only logged.
  void Submit(std::string name, Job job);
  // Whether a job of that name is queued or running.
  bool Has(const std::string& name);
  // Waits until no job is queued or running.
  asio::awaitable<void> Drain();

  const int maxConcurrentJobs;

 private:
  asio::awaitable<void> worker();
  void workerEnded();

  asio::any_io_executor executor_;
  std::mutex mu_;
  int activeWorkers_ = 0;
  std::deque<namedJob> queue_;
  std::set<std::string> names_;
  std::vector<std::function<void()>> idleWaiters_;
};

// Where the certificate manager's own tasks run (job workers, maintenance): the blocking pool's
// threads unless the program names another executor before the first use.
asio::any_io_executor BackgroundExecutor();
void SetBackgroundExecutor(asio::any_io_executor executor);

// The process's job manager: at most 1000 workers, on the background executor.
jobManager& Jobs();

// An error that asks the retry loop not to try again; it keeps the text of `cause`.
Error ErrNoRetry(Error cause);
bool IsNoRetry(const Error& e);

inline constexpr std::array<Duration, 12> retryIntervals = {
    std::chrono::minutes(1),  std::chrono::minutes(2),  std::chrono::minutes(2),
    std::chrono::minutes(5),  std::chrono::minutes(10), std::chrono::minutes(20),
    std::chrono::minutes(20), std::chrono::minutes(30), std::chrono::minutes(30),
    std::chrono::hours(1),    std::chrono::hours(3),    std::chrono::hours(6)};
inline constexpr Duration maxRetryDuration = std::chrono::hours(720);

using Attempt = std::function<asio::awaitable<Result<void>>(Context)>;

// Runs the attempt until it succeeds, asks not to be retried, the context ends, or 720 hours
// have passed; each attempt sees the number of attempts made before it in its context.
asio::awaitable<Result<void>> doWithRetry(Context ctx, Clock& clock, Attempt attempt);

}  // namespace quelt::pellory
