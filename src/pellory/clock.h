// The time source of the certificate manager: wall time for what is stored or compared with
// certificates (lock files, validity), monotonic time and sleeps for schedules (retries, rate
// limits, maintenance, lock polling). Tests replace it with a ManualClock they move by hand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "pellory/context.h"

namespace quelt::pellory {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Waits `d` (a span that is not positive: no wait); false when `ctx` ended first.
  virtual boost::asio::awaitable<bool> Sleep(Duration d, Context ctx) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The process's clocks and Asio timers.
ClockPtr SystemClock();

// Time that moves only when a test advances it; sleepers wake (on their own executors) once the
// time they wait for is reached.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start);

  WallTime Now() override;
  MonoTime Monotonic() override;
  boost::asio::awaitable<bool> Sleep(Duration d, Context ctx) override;

  void Advance(Duration d);
  // Moves to the earliest wake-up time of the sleepers (when there is one) and returns how far.
  Duration AdvanceToNextSleeper();
  // Sleepers now waiting.
  std::size_t Sleepers();

  struct Sleeper;

 private:
  std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// Printed as the system prints a span: "1439h59m0s", "1m30s", "1.5s", "0s".
std::string FormatDuration(Duration d);

}  // namespace quelt::pellory
