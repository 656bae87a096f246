// Runs an action once when a time limit passes before the guarded operation finished. Used to
// bound operations that Asio cannot time out by itself (resolve, connect, TLS handshakes): the
// action closes or cancels what the operation waits on. Deadline does the same for a limit that
// one connection sets again for every request.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quelt::platform::net {

using Duration = std::chrono::steady_clock::duration;

class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& executor, Duration timeout,
           std::function<void()> onExpiry)
      : state_(std::make_shared<State>()), timer_(executor, timeout) {
    state_->onExpiry = std::move(onExpiry);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      int pending = kPending;
      if (!ec && state->phase.compare_exchange_strong(pending, kExpiring)) {
        state->onExpiry();
        state->phase = kExpired;
      }
      state->onExpiry = nullptr;
    });
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True when the operation finished in time; false when the action ran. Returns only once the
  // action has finished, so the caller may then destroy what the action touched.
  bool disarm() {
    int pending = kPending;
    if (state_->phase.compare_exchange_strong(pending, kDisarmed)) {
      timer_.cancel();
      return true;
    }
    if (pending == kDisarmed) return true;
    while (state_->phase.load() == kExpiring) std::this_thread::yield();
    return false;
  }

 private:
  static constexpr int kPending = 0, kDisarmed = 1, kExpiring = 2, kExpired = 3;
  struct State {
    std::atomic<int> phase{kPending};
    std::function<void()> onExpiry;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// A time limit set again and again on one connection (each request's head, each answer's head):
// one timer for the connection's life that is aimed anew only when it fires. Setting and
// clearing the limit thus costs no timer operation: no cancelled wait whose handler runs, and no
// allocation, on every request. A shorter limit than the one the timer waits for re-aims it at
// once. Once the action ran the limit is spent: arm() does nothing and disarm() says false.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Starts a limit of `timeout` from now, in place of one that runs.
  void arm(Duration timeout);
  // Ends the limit. True when the action did not run; false when it ran, and then only once it
  // has finished.
  bool disarm();

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    std::mutex mutex;
    boost::asio::steady_timer* timer;  // null once the Deadline is gone
    std::function<void()> onExpiry;
    Clock::time_point due = Clock::time_point::max();  // max: no limit runs
    Clock::time_point aimedAt{};                       // of the wait in flight
    std::uint64_t wait = 0;                            // the wait in flight, counted
    bool waiting = false;
    bool expired = false;
    bool running = false;  // the action runs
  };
  // Under the state's mutex: the timer waits for `due`, replacing any wait in flight.
  static void aim(const std::shared_ptr<State>& state);
  static void fired(const std::shared_ptr<State>& state, std::uint64_t wait,
                    const boost::system::error_code& ec);

  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

inline Deadline::Deadline(const boost::asio::any_io_executor& executor,
                          std::function<void()> onExpiry)
    : state_(std::make_shared<State>()), timer_(executor) {
  state_->timer = &timer_;
  state_->onExpiry = std::move(onExpiry);
}

inline Deadline::~Deadline() {
  std::lock_guard lock(state_->mutex);
  state_->timer = nullptr;
  state_->onExpiry = nullptr;
  timer_.cancel();
}

inline void Deadline::arm(Duration timeout) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (s.expired) return;
  s.due = Clock::now() + timeout;
  // A wait that ends before the new limit is aimed anew when it fires.
  if (!s.waiting || s.aimedAt > s.due) aim(state_);
}

inline bool Deadline::disarm() {
  std::unique_lock lock(state_->mutex);
  if (!state_->expired) {
    state_->due = Clock::time_point::max();
    return true;
  }
  while (state_->running) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  return false;
}

inline void Deadline::aim(const std::shared_ptr<State>& state) {
  auto& s = *state;
  s.waiting = true;
  s.aimedAt = s.due;
  const std::uint64_t wait = ++s.wait;
  s.timer->expires_at(s.due);  // cancels the wait in flight, which then finds itself replaced
  s.timer->async_wait(
      [state, wait](const boost::system::error_code& ec) { fired(state, wait, ec); });
}

inline void Deadline::fired(const std::shared_ptr<State>& state, std::uint64_t wait,
                            const boost::system::error_code& ec) {
  std::unique_lock lock(state->mutex);
  auto& s = *state;
  if (wait != s.wait) return;  // replaced by a later wait
  s.waiting = false;
  if (ec || !s.timer || s.due == Clock::time_point::max()) return;
  if (Clock::now() < s.due) return aim(state);  // the limit moved on since the wait began
  s.expired = true;
  s.running = true;
  auto action = s.onExpiry;
  lock.unlock();
  if (action) action();
  lock.lock();
  s.running = false;
}

}  // namespace quelt::platform::net
