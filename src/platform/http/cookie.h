// One Set-Cookie header read the way browsers read it (RFC 6265 section 5.2), before the jar
// decides whether the cookie may be stored for the request's host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::platform::http {

enum class SameSite { Unset, Lax, Strict, None };

struct SetCookie {
  std::string name;
  std::string value;
  std::string domain;  // lower-case, leading dot removed; empty when absent
  std::string path;    // empty when absent or not starting with "/"
  std::optional<std::chrono::system_clock::time_point> expires;
  std::optional<long long> maxAge;  // seconds; <= 0 removes the cookie
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Unset;
};

// None when the header holds no usable name=value pair.
std::optional<SetCookie> ParseSetCookie(std::string_view header);

// The cookie-date algorithm of RFC 6265 section 5.1.1 (accepts every format seen in practice).
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view text);

}  // namespace quelt::platform::http
