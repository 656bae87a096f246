// Starts a coroutine at once (co_spawn with use_awaitable would only start it when awaited) and
// lets the test collect its result later.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace quelt::testing {

template <class T>
using Spawned = std::shared_ptr<std::optional<T>>;

template <class T>
Spawned<T> Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(ex, std::move(task),
                        [out](std::exception_ptr, T value) { out->emplace(std::move(value)); });
  return out;
}

// The result, once the task has ended (none when it has not within `limit`).
template <class T>
boost::asio::awaitable<std::optional<T>> Collect(
    Spawned<T> spawned, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*spawned && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return *spawned;
}

}  // namespace quelt::testing
