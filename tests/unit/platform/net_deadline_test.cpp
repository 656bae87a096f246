#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/net/watchdog.h"

namespace quelt::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs `body` to its end on a fresh io_context; the test fails if anything is left waiting.
template <class Body>
void run(Body body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        done = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(io.stopped()) << "a wait outlived the deadline";
}

TEST(Deadline, LimitSetAgainInTimeNeverExpiresAndStillHoldsAfterTheTimerFired) {
  int expired = 0;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Deadline d(ex, [&] { ++expired; });
    // Ten limits of 40 ms, each cleared after 10 ms: 100 ms in all, so the timer fires meanwhile
    // and must find the limit moved on.
    for (int i = 0; i < 10; ++i) {
      d.arm(40ms);
      co_await sleepFor(10ms);
      EXPECT_TRUE(d.disarm());
    }
    EXPECT_EQ(expired, 0);
    d.arm(30ms);
    co_await sleepFor(100ms);
    EXPECT_EQ(expired, 1);
    EXPECT_FALSE(d.disarm());
    d.arm(1ms);  // spent: nothing more runs
    co_await sleepFor(20ms);
    EXPECT_FALSE(d.disarm());
    EXPECT_EQ(expired, 1);
  });
}

TEST(Deadline, ShorterLimitThanTheWaitInFlightExpiresOnTime) {
  int expired = 0;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Deadline d(ex, [&] { ++expired; });
    d.arm(10s);
    EXPECT_TRUE(d.disarm());
    d.arm(20ms);
    co_await sleepFor(150ms);
    EXPECT_EQ(expired, 1);
    EXPECT_FALSE(d.disarm());
  });
}

TEST(Deadline, GoneBeforeItsLimitRunsNothingAndLeavesNoWait) {
  int expired = 0;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::optional<Deadline> d;
    d.emplace(ex, [&] { ++expired; });
    d->arm(10s);
    d.reset();
    co_await sleepFor(10ms);
  });
  EXPECT_EQ(expired, 0);
}

}  // namespace
}  // namespace quelt::platform::net
