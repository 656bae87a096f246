/*
 * Works out when an attempt may be checked, from failures remembered per key and a shared list of
 * recent ones. Reserve books the attempt as failed before anyone knows the outcome, so parallel
 * attempts see each other; after a right one the caller must pass the same keys to Succeeded.
 * Admit sleeps only after Reserve has released the lock. LineCap is separate and counts log lines.
 */
#include "quelt/modules/relay/throttle.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelt::relay {

namespace asio = boost::asio;

Throttle::Throttle(Schedule schedule, Now now) : schedule_(schedule), now_(std::move(now)) {}

Throttle::Clock::duration Throttle::delayAfter(int failures) const {
  if (failures <= schedule_.free) return Clock::duration::zero();
  Clock::duration d = schedule_.first;
  // With the default schedule 8 failures give no delay, 9 give 1 s, 10 give 2 s and 13 give 16 s;
  // 14 would give 32 s and are cut to 30 s. Stopping at the longest delay also keeps the doubling
  // from overflowing.
  for (int i = schedule_.free + 1; i < failures && d < schedule_.longest; ++i) d *= 2;
  return std::min(d, schedule_.longest);
}

bool Throttle::makeRoom(std::size_t count, Clock::time_point now) {
  const std::size_t most = std::max<std::size_t>(schedule_.keys, 1);
  if (states_.size() + count <= most) return true;
  // A table full of keys that still count is looked through again after a while, not on every
  // attempt of a flood.
  if (now >= nextSweep_) {
    std::erase_if(states_, [&](const auto& entry) { return idle(entry.second, now); });
    nextSweep_ = now + std::chrono::seconds(1);
  }
  return states_.size() + count <= most;
}

bool Throttle::fresh(const State& s, Clock::time_point now) const {
  return s.next > now || now - s.last < schedule_.forget;
}

bool Throttle::clean(const State& s, Clock::time_point now) const {
  if (s.failures == 0) return true;
  // With a budget a key must be quiet for a whole window, and one whose last turn is still ahead
  // is not clean.
  return schedule_.budget == 0 ? !fresh(s, now) : s.last <= now && now - s.last >= schedule_.window;
}

bool Throttle::idle(const State& s, Clock::time_point now) const {
  return !fresh(s, now) && clean(s, now);
}

void Throttle::pruneSpent(Clock::time_point now) {
  while (!spent_.empty() && now - spent_.front() >= schedule_.window) spent_.pop_front();
}

std::size_t Throttle::Spent() {
  std::lock_guard lock(mu_);
  pruneSpent(now_());
  return spent_.size();
}

std::optional<Throttle::Clock::duration> Throttle::Reserve(const std::vector<std::string>& keys,
                                                           bool identified) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  pruneSpent(now);
  std::size_t missing = 0;
  bool cleanKeys = identified && !keys.empty();
  Clock::time_point turn = now;
  // This pass changes no key, so a refused attempt adds no failure and pushes no turn back. The
  // latest turn among the keys decides.
  for (const auto& key : keys) {
    const auto it = states_.find(key);
    if (it == states_.end()) {
      ++missing;
      continue;
    }
    const State& s = it->second;
    cleanKeys = cleanKeys && clean(s, now);
    if (fresh(s, now)) turn = std::max(turn, s.next);
  }
  // A key there is no room for is not known to be clean.
  const bool stored = makeRoom(missing, now);
  cleanKeys = cleanKeys && stored;
  if (schedule_.budget > 0 && !cleanKeys && spent_.size() >= schedule_.budget) return std::nullopt;
  if (turn - now > schedule_.bound) return std::nullopt;
  for (const auto& key : keys) {
    // Looked up again because makeRoom may have erased entries since the first pass.
    auto it = states_.find(key);
    if (it == states_.end()) {
      if (!stored) continue;
      it = states_.emplace(key, State{}).first;
    }
    State& s = it->second;
    if (!fresh(s, now)) s.failures = 0;
    ++s.failures;
    // The delay falls on the next attempt. With defaults and one new key, attempts arriving
    // together wait 0 s up to the ninth, then 1, 3, 7, 15 and 31 s; the fifteenth would wait 61 s,
    // over the bound, and is refused.
    s.next = turn + delayAfter(s.failures);
    s.last = turn;
  }
  if (schedule_.budget > 0) spent_.push_back(now);
  return turn - now;
}

void Throttle::Succeeded(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& key : keys) states_.erase(key);
  if (!spent_.empty()) spent_.pop_back();
}

asio::awaitable<bool> Throttle::Admit(std::vector<std::string> keys, bool identified) {
  const auto wait = Reserve(keys, identified);
  if (!wait) co_return false;
  if (*wait > Clock::duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

LineCap::LineCap(std::size_t perMinute, Now now)
    : perMinute_(perMinute), now_(std::move(now)), start_(now_()) {}

LineCap::Verdict LineCap::Take() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // A minute starts with the first call after the old one ran out, not on the clock. The held-back
  // count survives the change so the next written line can report it.
  if (now - start_ >= std::chrono::minutes(1)) {
    start_ = now;
    written_ = 0;
  }
  if (written_ >= perMinute_) {
    ++heldBack_;
    return {};
  }
  ++written_;
  return {true, std::exchange(heldBack_, 0)};
}

}  // namespace quelt::relay
