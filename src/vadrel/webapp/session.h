// One browser's server-side session: an id named by a cookie, an end of life and the values the
// access-protection steps keep between requests (log-in state, the URL to return to).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::vadrel::webapp {

using Clock = std::chrono::system_clock;

// Bytes a table of sessions holds, as its sessions count them.
using ByteMeter = std::atomic<std::int64_t>;

class Session {
 public:
  // A session holds at most this many bytes of values: a value that would take it past that is
  // not kept.
  static constexpr std::size_t MaxBytes = 16 << 10;

  Session(std::string id, Clock::time_point expire);

  const std::string ID;  // 128 lower-case hexadecimal characters

  // The value when it is a text; a value of another kind reads as missing.
  std::optional<std::string> GetString(std::string_view name) const;
  // False when the value was not kept (it would take the session past MaxBytes); the old value
  // of the name stays then.
  bool Set(std::string_view name, std::any value);
  // The value, or an empty std::any.
  std::any Get(std::string_view name) const;
  bool Exists(std::string_view name) const;
  void Erase(std::string_view name);
  void Clear();

  Clock::time_point Expiration() const;
  void SetExpiration(Clock::time_point t);

  // A copy of every value, for a session store.
  std::map<std::string, std::any, std::less<>> Parameters() const;

  // What the session holds, its id and upkeep included.
  std::size_t Bytes() const;
  // From now on the session's bytes, and every change of them, count on `meter` (none: on no
  // meter); they leave the meter it counted on before.
  void CountOn(std::shared_ptr<ByteMeter> meter);

 private:
  static std::size_t entryBytes(std::string_view name, const std::any& value);

  mutable std::mutex mu_;  // guards parameters_, expire_, bytes_ and meter_
  std::map<std::string, std::any, std::less<>> parameters_;
  Clock::time_point expire_;
  std::size_t bytes_;
  std::shared_ptr<ByteMeter> meter_;
};

}  // namespace quelt::vadrel::webapp
