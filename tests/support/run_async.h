// Runs a test body written as a coroutine on a fresh io_context (optionally on several threads)
// and rethrows what escaped it; a body that does not finish in time fails the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace quelt::testing {

template <class Body>
void RunAsync(Body&& body, int threads = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context ioc;
  std::exception_ptr error;
  bool done = false;
  auto work = boost::asio::make_work_guard(ioc);
  // Once the body is done, tasks it left behind get a moment to wind down (a stopped context
  // would leak their frames), then the context stops.
  boost::asio::steady_timer grace(ioc);
  boost::asio::co_spawn(ioc, body(ioc.get_executor()), [&](std::exception_ptr e) {
    error = e;
    done = true;
    work.reset();
    grace.expires_after(std::chrono::milliseconds(100));
    grace.async_wait([&](auto) { ioc.stop(); });
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit); });
  ioc.run_for(limit);
  ioc.stop();
  for (auto& t : pool) t.join();
  if (!done) {
    ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
    return;
  }
  if (error) std::rethrow_exception(error);
}

template <class Closeable>
boost::asio::awaitable<void> closeLater(Closeable stream, std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  stream.close();
}

// Closes `stream` (anything with close()) after `delay`, from a task of its own. (Tasks are
// named coroutines with by-value parameters: captures of coroutine lambdas are not kept alive.)
template <class Closeable>
void CloseAfter(const boost::asio::any_io_executor& ex, Closeable stream,
                std::chrono::milliseconds delay = std::chrono::milliseconds(20)) {
  boost::asio::co_spawn(ex, closeLater(std::move(stream), delay), boost::asio::detached);
}

}  // namespace quelt::testing
