// One browser's server-side session: an id named by a cookie, an end of life and the values the
// access-protection steps keep between requests (log-in state, the URL to return to).
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::vadrel::webapp {

using Clock = std::chrono::system_clock;

class Session {
 public:
  Session(std::string id, Clock::time_point expire) : ID(std::move(id)), expire_(expire) {}

  const std::string ID;  // 128 lower-case hexadecimal characters

  // The value when it is a text; a value of another kind reads as missing.
  std::optional<std::string> GetString(std::string_view name) const;
  void Set(std::string_view name, std::any value);
  // The value, or an empty std::any.
  std::any Get(std::string_view name) const;
  bool Exists(std::string_view name) const;
  void Erase(std::string_view name);
  void Clear();

  Clock::time_point Expiration() const;
  void SetExpiration(Clock::time_point t);

  // A copy of every value, for a session store.
  std::map<std::string, std::any, std::less<>> Parameters() const;

 private:
  mutable std::mutex mu_;  // guards parameters_ and expire_
  std::map<std::string, std::any, std::less<>> parameters_;
  Clock::time_point expire_;
};

}  // namespace quelt::vadrel::webapp
