#include "quelt/modules/relay/throttle.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quelt::relay {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

struct ThrottleTest : ::testing::Test {
  Clock::time_point now = Clock::time_point{} + 1000h;
  Throttle throttle{ThrottleSchedule{}, [this] { return now; }};
  const std::vector<std::string> key{"password|203.0.113.7"};
};

TEST_F(ThrottleTest, FreeFailuresThenEachTurnComesLater) {
  for (int i = 0; i < ThrottleSchedule{}.free; ++i) EXPECT_EQ(throttle.Reserve(key), 0s) << i;
  // A client that asks again as soon as it is answered waits longer each time.
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 6; ++i) {
    const auto wait = throttle.Reserve(key);
    ASSERT_TRUE(wait) << i;
    waits.push_back(*wait);
    now += *wait;
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{0s, 1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(throttle.Reserve(key), 30s);  // the longest wait
  now += 30s;
  EXPECT_EQ(throttle.Reserve(key), 30s);
  // Another client is not held up by this one.
  EXPECT_EQ(throttle.Reserve({"password|198.51.100.1"}), 0s);
}

TEST_F(ThrottleTest, AttemptsSentSideBySideQueueUpAndThoseTooFarAheadAreRefused) {
  int checked = 0, refused = 0;
  Clock::duration last{};
  for (int i = 0; i < 1000; ++i) {
    if (auto wait = throttle.Reserve(key)) {
      ++checked;
      last = *wait;
    } else {
      ++refused;
    }
  }
  // Within the first minute only a handful are checked at all, the rest cost nothing.
  EXPECT_LE(checked, ThrottleSchedule{}.free + 7);
  EXPECT_LE(last, ThrottleSchedule{}.bound);
  EXPECT_EQ(checked + refused, 1000);
  // Even the right answer waits for the queue to drain.
  EXPECT_FALSE(throttle.Reserve(key));
  now += 2min;
  EXPECT_TRUE(throttle.Reserve(key));
}

TEST_F(ThrottleTest, EveryKeyOfAnAttemptIsWaitedFor) {
  const std::vector<std::string> rule{"otp"};
  for (int i = 0; i < 12; ++i) throttle.Reserve(rule);
  // A new session of the same rule gains nothing.
  const auto wait = throttle.Reserve({"otp", "otp|fresh-session"});
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, 10s);
}

TEST_F(ThrottleTest, SuccessAndIdleTimeStartOver) {
  for (int i = 0; i < 12; ++i) throttle.Reserve(key);
  throttle.Succeeded(key);
  EXPECT_EQ(throttle.Reserve(key), 0s);
  EXPECT_EQ(throttle.Reserve(key), 0s);

  for (int i = 0; i < 12; ++i) throttle.Reserve(key);
  now += 5min;
  EXPECT_EQ(throttle.Reserve(key), 0s);  // its turn has come
  EXPECT_GT(throttle.Reserve(key), 0s);  // but the failures are still counted
  now += 20min;
  EXPECT_EQ(throttle.Reserve(key), 0s);
  EXPECT_EQ(throttle.Reserve(key), 0s);  // forgotten
}

TEST_F(ThrottleTest, KeysAreBoundedAndNewOnesDoNotFreeAThrottledOne) {
  ThrottleSchedule small;
  small.keys = 3;
  Throttle t(small, [this] { return now; });
  for (int i = 0; i < 14; ++i) t.Reserve(key);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.Reserve({"other" + std::to_string(i)}), 0s);
  EXPECT_FALSE(t.Reserve(key));
}

boost::asio::awaitable<void> attempt(Throttle& throttle, std::vector<bool>& admitted,
                                     Clock::time_point started, Clock::duration& took) {
  std::vector<std::string> keys(1, "k");
  admitted.push_back(co_await throttle.Admit(std::move(keys)));
  took = Clock::now() - started;
}

TEST(ThrottleAdmit, WaitsOnATimerAndRefusesPastTheBound) {
  ThrottleSchedule quick;
  quick.free = 1;
  quick.first = 20ms;
  quick.longest = 20ms;
  quick.bound = 30ms;
  Throttle throttle(quick);
  boost::asio::io_context io;
  std::vector<bool> admitted;
  const auto started = Clock::now();
  Clock::duration took{};
  for (int i = 0; i < 4; ++i)
    boost::asio::co_spawn(io, attempt(throttle, admitted, started, took), boost::asio::detached);
  io.run_for(5s);
  // Two at once, one after the first wait; the fourth's turn lay past the bound.
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, false, true}));
  EXPECT_GE(took, 20ms);
}

TEST(LineCap, AFloodWritesAFewLinesAMinute) {
  auto now = Clock::time_point{} + 1h;
  LineCap cap(20, [&] { return now; });
  std::size_t written = 0, heldBack = 0;
  // 100,000 failures over five minutes.
  for (int i = 0; i < 100000; ++i) {
    const auto v = cap.Take();
    written += v.write;
    heldBack += v.heldBack;
    now += 3ms;
  }
  EXPECT_LE(written, 20u * 6);
  EXPECT_GE(written, 20u * 5);
  // Every failure is either written or counted in a later line.
  EXPECT_GE(written + heldBack, 100000u - 100000u / 5);
}

}  // namespace
}  // namespace quelt::relay
