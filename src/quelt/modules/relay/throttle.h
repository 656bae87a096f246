// Failed access attempts (passwords, basic credentials, one-time codes) slow down whoever makes
// them. Past a few free failures each attempt waits for its turn, and each turn comes later than
// the one before; an attempt whose turn lies too far ahead is refused without being checked.
// Turns are handed out when an attempt arrives, so attempts sent side by side queue up like
// attempts sent one after the other. The wait is a timer in the request's task, never a thread.
//
// Many addresses each with a few free failures would add up to any number of guesses, so the
// throttle also keeps a budget of failed checks for the whole rule over a window. Only attempts
// whose keys have failed before (or that name nobody) draw on it: an owner coming from a clean
// address or session is checked at once whatever strangers do. The budget is no entry of the key
// table, and a key that still counts is never pushed out of it; when the table is full of such
// keys, a new key is not remembered and its attempts are held to the budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quelt::relay {

// When failures start to cost, how fast the cost grows and where it ends.
struct ThrottleSchedule {
  using Duration = std::chrono::steady_clock::duration;
  int free = 8;                                 // failures in a row that cost nothing
  Duration first = std::chrono::seconds(1);     // the first wait, doubled each time after
  Duration longest = std::chrono::seconds(30);  // between two turns at most
  Duration bound = std::chrono::seconds(60);    // a turn further ahead is refused
  Duration forget = std::chrono::minutes(15);   // failures go after this long without a turn
  std::size_t keys = 10000;                     // at most this many remembered
  // Failed checks of the whole rule within `window` past which only clean keys are checked;
  // 0 for none. A key that failed within the window is not clean.
  std::size_t budget = 0;
  Duration window = std::chrono::hours(1);
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  using Schedule = ThrottleSchedule;

  explicit Throttle(
      Schedule schedule = {}, Now now = [] { return Clock::now(); });

  // Takes a turn on every key (an attempt counts as failed until Succeeded): how long the attempt
  // waits before it is checked, none when it is refused. An attempt that is not `identified`
  // (its keys do not tell who makes it) is held to the budget even when its keys are clean.
  std::optional<Clock::duration> Reserve(const std::vector<std::string>& keys,
                                         bool identified = true);
  // The attempt was right: its keys start over and it no longer counts against the budget.
  void Succeeded(const std::vector<std::string>& keys);
  // Reserve, then wait for the turn on a timer; false when refused.
  boost::asio::awaitable<bool> Admit(std::vector<std::string> keys, bool identified = true);

  // Failed checks counted against the budget now.
  std::size_t Spent();

 private:
  struct State {
    int failures = 0;
    Clock::time_point next;  // the earliest time of the next turn
    Clock::time_point last;  // the latest turn handed out
  };
  // Under mu_: room for `count` more keys, made only by dropping keys that count no more.
  bool makeRoom(std::size_t count, Clock::time_point now);
  // Remembers nothing that matters any more: no turn ahead, no failure in the delay or budget.
  bool idle(const State& s, Clock::time_point now) const;
  // The failures still count for the delay.
  bool fresh(const State& s, Clock::time_point now) const;
  bool clean(const State& s, Clock::time_point now) const;
  Clock::duration delayAfter(int failures) const;
  // Under mu_: drops the failed checks that left the window.
  void pruneSpent(Clock::time_point now);

  const Schedule schedule_;
  const Now now_;
  std::mutex mu_;  // guards states_ and spent_
  std::unordered_map<std::string, State> states_;
  std::deque<Clock::time_point> spent_;  // failed checks of the window, oldest first
  Clock::time_point nextSweep_{};        // a full table is not looked through before then
};

// Caps the lines a flood of failures writes: at most `perMinute` in each minute; the first line
// allowed in a later minute learns how many were held back before it.
class LineCap {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit LineCap(
      std::size_t perMinute, Now now = [] { return Clock::now(); });

  struct Verdict {
    bool write = false;
    std::size_t heldBack = 0;  // lines not written since the last one that was
  };
  Verdict Take();

 private:
  const std::size_t perMinute_;
  const Now now_;
  std::mutex mu_;
  Clock::time_point start_;
  std::size_t written_ = 0;
  std::size_t heldBack_ = 0;
};

}  // namespace quelt::relay
