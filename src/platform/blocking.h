// The one pool of threads for blocking work (file I/O of the certificate store, key generation,
// password hashing): engine threads await it instead of blocking. A small fixed pool, made on
// first use and kept for the life of the process.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quelt::platform {

boost::asio::thread_pool& BlockingPool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `fn` threw).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot out{};
  std::exception_ptr error;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        boost::asio::post(BlockingPool(), [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace quelt::platform
