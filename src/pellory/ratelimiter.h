// A sliding-window rate limiter over a ring of the last event times: at most maxEvents events
// pass in any window. The ACME client keeps one per CA directory and account e-mail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pellory/clock.h"
#include "pellory/context.h"
#include "platform/error.h"

namespace quelt::pellory {

inline constexpr int RateLimitEvents = 10;
inline constexpr Duration RateLimitEventsWindow = std::chrono::minutes(1);

class RingBufferRateLimiter {
 public:
  // Stops the process (throws std::logic_error) on a limit that can let nothing through.
  RingBufferRateLimiter(int maxEvents, Duration window, ClockPtr clock);

  // Takes a ticket when one is ready, without waiting.
  bool Allow();
  // Waits for a ticket; the context's end gives "context canceled".
  boost::asio::awaitable<Result<void>> Wait(Context ctx);
  // After Stop no ticket is handed out; waiters get an error.
  void Stop();

  int MaxEvents();
  Duration Window();
  void SetMaxEvents(int n);
  void SetWindow(Duration d);

 private:
  // When the next ticket is ready (absent: now); under the lock.
  std::optional<MonoTime> nextTicketLocked() const;
  void takeLocked(MonoTime now);

  ClockPtr clock_;
  std::mutex mu_;
  Duration window_;
  std::vector<std::optional<MonoTime>> ring_;  // empty slots have never held an event
  std::size_t cursor_ = 0;
  bool stopped_ = false;
};

std::shared_ptr<RingBufferRateLimiter> NewRateLimiter(int maxEvents, Duration window,
                                                      ClockPtr clock = SystemClock());

}  // namespace quelt::pellory
