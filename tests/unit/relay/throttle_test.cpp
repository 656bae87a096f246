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

struct BudgetTest : ::testing::Test {
  Clock::time_point now = Clock::time_point{} + 1000h;
  static ThrottleSchedule schedule() {
    ThrottleSchedule s;
    s.budget = 10;
    s.keys = 50;
    return s;
  }
  Throttle throttle{schedule(), [this] { return now; }};
  static std::vector<std::string> at(int i) { return {"password|198.51.100." + std::to_string(i)}; }
};

TEST_F(BudgetTest, ManyAddressesShareTheRulesBudgetWhileCleanOnesAreCheckedAtOnce) {
  // Each address alone is far from its own limit; together they spend the rule's budget.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(throttle.Reserve(at(i)), 0s) << i;
  EXPECT_EQ(throttle.Spent(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(throttle.Reserve(at(i))) << i;
  // Attempts that name nobody are always held to the budget.
  EXPECT_FALSE(throttle.Reserve({}, false));
  EXPECT_FALSE(throttle.Reserve({"session|new"}, false));
  // An address that never failed is checked at once, and so is one whose failures left the window.
  EXPECT_EQ(throttle.Reserve(at(100)), 0s);
  EXPECT_EQ(throttle.Reserve({"session|s", "address|203.0.113.0"}), 0s);
  EXPECT_FALSE(throttle.Reserve({"session|other", "address|203.0.113.0"}));
  now += 30min;
  EXPECT_FALSE(throttle.Reserve(at(0)));
  now += 31min;
  EXPECT_EQ(throttle.Spent(), 0u);
  EXPECT_EQ(throttle.Reserve(at(0)), 0s);
  EXPECT_EQ(throttle.Reserve({}, false), 0s);
}

TEST_F(BudgetTest, ARightAnswerGivesItsShareBack) {
  for (int i = 0; i < 10; ++i) throttle.Reserve(at(i));
  EXPECT_FALSE(throttle.Reserve(at(3)));
  throttle.Succeeded(at(100));  // a clean address that was right after all
  EXPECT_EQ(throttle.Reserve(at(3)), 0s);
}

TEST_F(BudgetTest, AKeyThatStillCountsIsNeverPushedOutOfAFullTable) {
  ThrottleSchedule small = schedule();
  small.keys = 2;
  Throttle t(small, [this] { return now; });
  EXPECT_EQ(t.Reserve(at(0)), 0s);
  EXPECT_EQ(t.Reserve(at(1)), 0s);
  // No room: the newcomers are not remembered, so they are not known to be clean either.
  for (int i = 2; i < 10; ++i) EXPECT_EQ(t.Reserve(at(i)), 0s) << i;
  EXPECT_FALSE(t.Reserve(at(10)));
  // The first two still count: their failures hold them to the spent budget.
  EXPECT_FALSE(t.Reserve(at(0)));
  EXPECT_FALSE(t.Reserve(at(1)));
  // Keys that count no more make room again.
  now += 2h;
  EXPECT_EQ(t.Reserve(at(20)), 0s);
  EXPECT_EQ(t.Reserve(at(21)), 0s);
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
