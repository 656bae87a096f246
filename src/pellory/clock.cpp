/*
 * Suspends coroutines for a span of time, on the system's clocks or on a clock moved by hand, and
 * formats durations. A sleep returns true when its time has passed and false when its context
 * ended first. Both clocks park the sleeper as a WakeHandler, which resumes it by posting to its
 * own executor. ManualClock keeps its sleepers in a list under a mutex, and whoever takes one off
 * the list, Advance or the cancel callback, is the one to wake it.
 */
#include "pellory/clock.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "platform/format.h"

namespace quelt::pellory {
namespace asio = boost::asio;

namespace {

// A parked sleep: resumes the sleeping task, on its own executor, at most once.
class WakeHandler {
 public:
  WakeHandler() = default;
  template <class Handler>
  WakeHandler(asio::any_io_executor ex, Handler handler) {
    // std::function needs a copyable target, and the completion handler may be move-only, so it is
    // shared. Posting instead of calling matters because wakers hold a mutex at that moment, and
    // the resumed coroutine must not run under it.
    auto h = std::make_shared<Handler>(std::move(handler));
    wake_ = [ex, h](bool elapsed) { asio::post(ex, [h, elapsed] { (*h)(elapsed); }); };
  }
  explicit operator bool() const { return static_cast<bool>(wake_); }
  void operator()(bool elapsed) {
    auto w = std::move(wake_);
    // Cleared before the call, so a second wake does nothing; a moved-from std::function is not
    // guaranteed to be empty.
    wake_ = nullptr;
    if (w) w(elapsed);
  }

 private:
  std::function<void(bool)> wake_;
};

void complete(WakeHandler& w, bool elapsed) {
  w(elapsed);
}

// A timer sleep that the context can cut short. The timer is touched only on its strand,
// because the context may end on any thread.
struct TimerSleep : std::enable_shared_from_this<TimerSleep> {
  TimerSleep(const asio::any_io_executor& ex, Duration d, Context c)
      : strand(asio::make_strand(ex)), timer(strand), span(d), ctx(std::move(c)) {}

  void start() {
    auto self = shared_from_this();
    asio::dispatch(strand, [self] {
      self->timer.expires_after(self->span);
      self->timer.async_wait([self](const boost::system::error_code& ec) { self->finish(!ec); });
      // Timer::cancel ends only waits that are already pending, so a cancellation that reached the
      // strand earlier is remembered in the flag and applied here.
      if (self->cancelled) self->timer.cancel();
    });
    cancelId = ctx.OnCancel([self] {
      asio::post(self->strand, [self] {
        self->cancelled = true;
        self->timer.cancel();
      });
    });
  }

  void finish(bool elapsed) {
    ctx.RemoveOnCancel(cancelId);
    std::lock_guard lock(mu);
    // If the timer fires just as the context ends, the context wins and the sleep reports false.
    complete(handler, elapsed && !ctx.Done());
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  Duration span;
  Context ctx;
  bool cancelled = false;  // on the strand
  std::uint64_t cancelId = 0;
  std::mutex mu;
  WakeHandler handler;
};

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> Sleep(Duration d, Context ctx) override {
    // Checked before the duration, so an ended context gives false even for a sleep of zero.
    if (ctx.Done()) co_return false;
    if (d <= Duration::zero()) co_return true;
    auto ex = co_await asio::this_coro::executor;
    auto op = std::make_shared<TimerSleep>(ex, d, ctx);
    // The initiation is a named object: GCC 12 destroys captures of a temporary one inside a
    // co_await expression twice.
    auto park = [op, ex](auto handler) {
      {
        // The handler must be in place before start, as the timer may finish on another thread at
        // once.
        std::lock_guard lock(op->mu);
        op->handler = WakeHandler{ex, std::move(handler)};
      }
      op->start();
    };
    const bool elapsed = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        park, asio::use_awaitable);
    co_return elapsed;
  }
};

}  // namespace

ClockPtr SystemClock() {
  static ClockPtr clock = std::make_shared<RealClock>();
  return clock;
}

struct ManualClock::Sleeper {
  MonoTime wake;
  WakeHandler handler;
  Context ctx;
  std::uint64_t cancelId = 0;
};

// Monotonic time begins one hour past its epoch whatever `start` is, so the first reading differs
// from a default MonoTime.
ManualClock::ManualClock(WallTime start)
    : wall_(start), mono_(MonoTime() + std::chrono::hours(1)) {}

WallTime ManualClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime ManualClock::Monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

asio::awaitable<bool> ManualClock::Sleep(Duration d, Context ctx) {
  if (ctx.Done()) co_return false;
  if (d <= Duration::zero()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto park = [this, d, ctx, ex](auto handler) {
    auto s = std::make_shared<Sleeper>();
    s->handler = WakeHandler{ex, std::move(handler)};
    s->ctx = ctx;
    {
      // The wake time is computed and the sleeper listed under one lock; otherwise an Advance in
      // between could go unnoticed and the sleeper would wake too late.
      std::lock_guard lock(mu_);
      s->wake = mono_ + d;
      sleepers_.push_back(s);
    }
    // The callback holds a weak pointer because the sleeper itself holds the context, and a strong
    // one could keep both alive.
    s->cancelId = ctx.OnCancel([this, weak = std::weak_ptr<Sleeper>(s)] {
      auto sp = weak.lock();
      if (!sp) return;
      std::lock_guard lock(mu_);
      auto it = std::find(sleepers_.begin(), sleepers_.end(), sp);
      // Already off the list means that Advance took it and reports true.
      if (it == sleepers_.end()) return;
      sleepers_.erase(it);
      complete(sp->handler, false);
    });
  };
  const bool elapsed = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      park, asio::use_awaitable);
  co_return elapsed;
}

// With sleepers due in 5s and 10s, Advance(5s) wakes the first and leaves the second with 5s to
// go. Sleepers due together are woken in the order they were parked, not by wake time.
void ManualClock::Advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
    auto keep = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                      [&](const auto& s) { return s->wake > mono_; });
    due.assign(keep, sleepers_.end());
    sleepers_.erase(keep, sleepers_.end());
  }
  // mu_ is released by now, since this calls into the context, whose cancel callback takes mu_ as
  // well.
  for (auto& s : due) {
    s->ctx.RemoveOnCancel(s->cancelId);
    complete(s->handler, true);
  }
}

// With sleepers due in 3s and 8s, it moves 3s and returns 3s. Without sleepers it returns zero and
// the clock stands still. The lock ends before Advance, which takes it again.
Duration ManualClock::AdvanceToNextSleeper() {
  Duration step{};
  {
    std::lock_guard lock(mu_);
    if (sleepers_.empty()) return step;
    MonoTime next = sleepers_.front()->wake;
    for (auto& s : sleepers_) next = std::min(next, s->wake);
    step = std::max(Duration::zero(), next - mono_);
  }
  Advance(step);
  return step;
}

std::size_t ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

// From one second up, minutes appear whenever hours do: 3,605,500,000,000 ns gives "1h0m5.5s".
// Shorter spans use a single unit, so 1,500,000 ns becomes 1.5 with "ms".
std::string FormatDuration(Duration d) {
  using namespace std::chrono;
  if (d == Duration::zero()) return "0s";
  std::string out;
  std::int64_t ns = d.count();
  bool negative = ns < 0;
  // The smallest 64-bit value has no positive counterpart, so 1 is added before negating and again
  // after the conversion to unsigned.
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000000000ULL) {
    // Below a second: the largest unit that keeps a whole part.
    const char* unit = "ns";
    double v = static_cast<double>(u);
    if (u >= 1000000) {
      unit = "ms", v /= 1e6;
    } else if (u >= 1000) {
      unit = "µs", v /= 1e3;
    }
    out = platform::Sprintf("%v%s", v, unit);
  } else {
    std::uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
    std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    std::string sec = std::to_string(s);
    if (frac) {
      // Padding to nine digits keeps the leading zeros: 50,000,000 ns is "050000000", trimmed to
      // "05", so 2s and that fraction print as "2.05s".
      std::string f = platform::Sprintf("%09d", frac);
      while (!f.empty() && f.back() == '0') f.pop_back();
      sec += "." + f;
    }
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += sec + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace quelt::pellory
