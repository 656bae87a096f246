// Runs an action once when a time limit passes before the guarded operation finished. Used to
// bound operations that Asio cannot time out by itself (resolve, connect, TLS handshakes): the
// action closes or cancels what the operation waits on.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace quelt::platform::net
