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
  for (int i = schedule_.free + 1; i < failures && d < schedule_.longest; ++i) d *= 2;
  return std::min(d, schedule_.longest);
}

void Throttle::makeRoom(const std::vector<std::string>& keep, Clock::time_point now) {
  const std::size_t most = std::max<std::size_t>(schedule_.keys, 1);
  if (states_.size() < most) return;
  auto kept = [&](const std::string& key) {
    return std::find(keep.begin(), keep.end(), key) != keep.end();
  };
  std::erase_if(states_,
                [&](const auto& entry) { return !kept(entry.first) && idle(entry.second, now); });
  // Still full: the key whose turn came longest ago goes, so the most held back stay.
  while (states_.size() >= most) {
    auto victim = states_.end();
    for (auto it = states_.begin(); it != states_.end(); ++it)
      if (!kept(it->first) && (victim == states_.end() || it->second.next < victim->second.next))
        victim = it;
    if (victim == states_.end()) return;
    states_.erase(victim);
  }
}

bool Throttle::idle(const State& s, Clock::time_point now) const {
  return s.next <= now && now - s.last >= schedule_.forget;
}

std::optional<Throttle::Clock::duration> Throttle::Reserve(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::vector<State*> states;
  Clock::time_point turn = now;
  for (const auto& key : keys) {
    auto it = states_.find(key);
    if (it == states_.end()) {
      makeRoom(keys, now);
      it = states_.emplace(key, State{}).first;
    } else if (idle(it->second, now)) {
      it->second = State{};
    }
    // Element addresses stay put: nothing of `keys` is erased below.
    states.push_back(&it->second);
    turn = std::max(turn, it->second.next);
  }
  if (turn - now > schedule_.bound) return std::nullopt;
  for (State* s : states) {
    ++s->failures;
    s->next = turn + delayAfter(s->failures);
    s->last = turn;
  }
  return turn - now;
}

void Throttle::Succeeded(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& key : keys) states_.erase(key);
}

asio::awaitable<bool> Throttle::Admit(std::vector<std::string> keys) {
  const auto wait = Reserve(keys);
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
