/*
 * Limits how often events may happen by remembering the time of the last maxEvents of them in a
 * ring. Allow and Wait both ask nextTicketLocked when a slot is free and record the event with
 * takeLocked under the same lock, so two callers cannot use one slot. The cursor marks the slot to
 * be overwritten next.
 */
#include "pellory/ratelimiter.h"

#include <stdexcept>

namespace quelt::pellory {

namespace {
constexpr const char* kNoEvents =
    "invalid configuration: maxEvents = 0 and window != 0 would not allow any events";
}

RingBufferRateLimiter::RingBufferRateLimiter(int maxEvents, Duration window, ClockPtr clock)
    : clock_(std::move(clock)), window_(window) {
  // Must come before the resize: a negative count cast to size_t would ask for an enormous ring.
  if (maxEvents < 0) throw std::logic_error("maxEvents cannot be less than zero");
  if (maxEvents == 0 && window != Duration::zero()) throw std::logic_error(kNoEvents);
  ring_.resize(static_cast<std::size_t>(maxEvents));
}

std::shared_ptr<RingBufferRateLimiter> NewRateLimiter(int maxEvents, Duration window,
                                                      ClockPtr clock) {
  return std::make_shared<RingBufferRateLimiter>(maxEvents, window, std::move(clock));
}

// The slot at the cursor alone decides. With 2 events per minute and events at 0 s and 20 s, the
// cursor is back on the first, so the next ticket is ready at 60 s.
std::optional<MonoTime> RingBufferRateLimiter::nextTicketLocked() const {
  if (ring_.empty()) return std::nullopt;  // window 0: unlimited
  const auto& oldest = ring_[cursor_];
  if (!oldest) return std::nullopt;
  return *oldest + window_;
}

void RingBufferRateLimiter::takeLocked(MonoTime now) {
  if (ring_.empty()) return;
  ring_[cursor_] = now;
  cursor_ = (cursor_ + 1) % ring_.size();
}

bool RingBufferRateLimiter::Allow() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  MonoTime now = clock_->Monotonic();
  auto next = nextTicketLocked();
  if (next && *next > now) return false;
  takeLocked(now);
  return true;
}

// The lock is released before sleeping, and the loop checks everything again afterwards, since the
// ring, the window or the stop flag may have changed meanwhile.
boost::asio::awaitable<Result<void>> RingBufferRateLimiter::Wait(Context ctx) {
  for (;;) {
    if (ctx.Done()) co_return Canceled();
    Duration wait{};
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return Error("rate limiter stopped");
      MonoTime now = clock_->Monotonic();
      auto next = nextTicketLocked();
      if (!next || *next <= now) {
        takeLocked(now);
        co_return platform::ok();
      }
      wait = *next - now;
    }
    // Several waiters may wake for one ticket; those that lose it wait for the next one.
    if (!co_await clock_->Sleep(wait, ctx)) co_return Canceled();
  }
}

// Does not wake sleepers: a waiter gets its error when its sleep ends.
void RingBufferRateLimiter::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

int RingBufferRateLimiter::MaxEvents() {
  std::lock_guard lock(mu_);
  return static_cast<int>(ring_.size());
}

Duration RingBufferRateLimiter::Window() {
  std::lock_guard lock(mu_);
  return window_;
}

void RingBufferRateLimiter::SetMaxEvents(int n) {
  std::lock_guard lock(mu_);
  if (n < 0) throw std::logic_error("maxEvents cannot be less than zero");
  if (window_ != Duration::zero() && n == 0) throw std::logic_error(kNoEvents);
  const std::size_t size = static_cast<std::size_t>(n);
  if (size == ring_.size()) return;
  if (ring_.empty()) {
    ring_.assign(size, std::nullopt);
    cursor_ = 0;
    return;
  }
  // Shrinking skips the oldest times; the rest move to the front, oldest first.
  std::size_t from = cursor_;
  // Example: a full ring of 4 with the cursor at 1, cut to 2, starts at (1 + 2) % 4 = 3 and keeps
  // slots 3 and 0, the two newest.
  if (size < ring_.size()) from = (cursor_ + (ring_.size() - size)) % ring_.size();
  std::vector<std::optional<MonoTime>> next(size);
  std::size_t i = 0, at = from;
  // The walk starts where it ends, so the condition is tested after the first step; tested before
  // it, nothing would be copied.
  do {
    if (i >= size) break;
    next[i++] = ring_[at];
    at = (at + 1) % ring_.size();
  } while (at != from);
  ring_ = std::move(next);
  cursor_ = 0;
}

void RingBufferRateLimiter::SetWindow(Duration d) {
  std::lock_guard lock(mu_);
  // An empty ring means unlimited only together with a zero window, the same rule the constructor
  // keeps.
  if (d != Duration::zero() && ring_.empty()) throw std::logic_error(kNoEvents);
  window_ = d;
}

}  // namespace quelt::pellory
