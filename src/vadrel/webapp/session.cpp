/*
 * Holds named values for one session behind a mutex and keeps a running estimate of their size.
 * Each change of the values adjusts bytes_ and, when one is attached, the meter shared with other
 * sessions, in the same locked step, so the two stay in line. Readers get copies, so a stored
 * value cannot be swapped without being counted again.
 */
#include "vadrel/webapp/session.h"

#include <vector>

namespace quelt::vadrel::webapp {
namespace {

// The upkeep of a session and of one value beside what they hold, roughly.
constexpr std::size_t sessionUpkeep = 256;
constexpr std::size_t valueUpkeep = 64;
// A value of a kind whose size is not known here.
constexpr std::size_t otherValue = 256;

}  // namespace

// ID is declared before bytes_ and so is set first; its size is read from the member because `id`
// has been moved from. An id of 128 characters starts the count at 256 + 128 = 384.
Session::Session(std::string id, Clock::time_point expire)
    : ID(std::move(id)), expire_(expire), bytes_(sessionUpkeep + ID.size()) {}

// A text of 5 characters under the name "abc" counts 64 + 3 + 5 = 72; an int there counts 64 + 3 +
// 256 = 323. Set and Erase measure a stored entry again to take it off, so the result must not
// change while the entry is stored.
std::size_t Session::entryBytes(std::string_view name, const std::any& value) {
  std::size_t size = otherValue;
  if (const auto* s = std::any_cast<std::string>(&value))
    size = s->size();
  else if (const auto* b = std::any_cast<std::vector<unsigned char>>(&value))
    size = b->size();
  return valueUpkeep + name.size() + size;
}

std::size_t Session::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Session::CountOn(std::shared_ptr<ByteMeter> meter) {
  std::lock_guard lock(mu_);
  // Moving the whole count under the lock keeps a concurrent Set from landing on both meters or on
  // neither.
  if (meter_) *meter_ -= static_cast<std::int64_t>(bytes_);
  meter_ = std::move(meter);
  if (meter_) *meter_ += static_cast<std::int64_t>(bytes_);
}

std::optional<std::string> Session::GetString(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  // The cast needs the exact type: a stored const char* is not a std::string and reads as missing.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return std::nullopt;
}

bool Session::Set(std::string_view name, std::any value) {
  std::lock_guard lock(mu_);
  // Measured before the value is moved away below.
  const std::size_t add = entryBytes(name, value);
  const auto it = parameters_.find(name);
  const std::size_t drop = it == parameters_.end() ? 0 : entryBytes(name, it->second);
  // bytes_ already includes `drop`, so the subtraction cannot wrap. The limit covers id and upkeep
  // too: from 384 bytes, a new entry may count up to 16000, and a total of exactly 16384 is kept.
  if (bytes_ - drop + add > MaxBytes) return false;
  if (it == parameters_.end())
    parameters_.emplace(std::string(name), std::move(value));
  else
    it->second = std::move(value);
  bytes_ = bytes_ - drop + add;
  if (meter_) *meter_ += static_cast<std::int64_t>(add) - static_cast<std::int64_t>(drop);
  return true;
}

std::any Session::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = parameters_.find(name);
  return it == parameters_.end() ? std::any{} : it->second;
}

bool Session::Exists(std::string_view name) const {
  std::lock_guard lock(mu_);
  return parameters_.find(name) != parameters_.end();
}

void Session::Erase(std::string_view name) {
  std::lock_guard lock(mu_);
  if (const auto it = parameters_.find(name); it != parameters_.end()) {
    const std::size_t drop = entryBytes(name, it->second);
    bytes_ -= drop;
    if (meter_) *meter_ -= static_cast<std::int64_t>(drop);
    parameters_.erase(it);
  }
}

void Session::Clear() {
  std::lock_guard lock(mu_);
  // The same base as in the constructor; the id and the end of life outlast the values.
  const std::size_t base = sessionUpkeep + ID.size();
  if (meter_) *meter_ -= static_cast<std::int64_t>(bytes_ - base);
  bytes_ = base;
  parameters_.clear();
}

Clock::time_point Session::Expiration() const {
  std::lock_guard lock(mu_);
  return expire_;
}

void Session::SetExpiration(Clock::time_point t) {
  std::lock_guard lock(mu_);
  expire_ = t;
}

std::map<std::string, std::any, std::less<>> Session::Parameters() const {
  std::lock_guard lock(mu_);
  return parameters_;
}

}  // namespace quelt::vadrel::webapp
