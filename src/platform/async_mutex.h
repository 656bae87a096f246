// A lock that coroutines wait for without blocking their thread, for state that must stay locked
// across network calls (a std::mutex must never be held across co_await). Waiters get the lock
// in arrival order, each resumed on its own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace quelt::platform {

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> Lock() {
    auto ex = co_await boost::asio::this_coro::executor;
    // The initiation is a named object: GCC 12 copies a temporary one bitwise into the awaited
    // call and destroys both, releasing the captured executor twice.
    auto wait = [this, ex](auto handler) {
      Waiter waiter{ex, std::move(handler)};
      std::unique_lock lock(mu_);
      if (locked_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      locked_ = true;
      lock.unlock();
      resume(std::move(waiter));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        wait, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the next waiter.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    resume(std::move(next));
  }

  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  static void resume(Waiter w) {
    boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quelt::platform
