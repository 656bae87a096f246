/*
 * Reads a Set-Cookie header into a SetCookie. ParseSetCookie takes the name=value pair up to the
 * first ';' and then walks the attributes, skipping unknown ones, so a bad attribute does not cost
 * the cookie. ParseCookieDate serves the Expires attribute: it cuts the text into tokens and gives
 * each to the first of time, day, month and year that is still open and accepts it. The functions
 * keep no state between calls.
 */
#include "platform/http/cookie.h"

#include <charconv>
#include <ctime>

#include "platform/ascii.h"

namespace quelt::platform::http {

namespace {

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits, letters and ':' (0x3a) fall into the gaps between these ranges, so "08:49:37" stays one
// token, while '-' (0x2d) splits "06-Nov-94" into three.
bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Leading 1..max digits followed by a non-digit or the end; the value and how many were read.
std::optional<std::pair<int, size_t>> digits(std::string_view s, size_t min, size_t max) {
  size_t n = 0;
  int value = 0;
  while (n < s.size() && isDigit(s[n])) {
    // One more digit than allowed rejects the token instead of cutting it short: with max 2,
    // "1994" is no day and stays available as the year. The limit also keeps value far from
    // overflow.
    if (n == max) return std::nullopt;
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  return std::pair{value, n};
}

// Reads h:m:s with one or two digits each. Text after the seconds is ignored, so "8:49:37x" gives
// 8, 49, 37, but "8:49:371" fails on the third digit. The outputs are written only on success.
bool parseTime(std::string_view token, int& h, int& m, int& s) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    auto d = digits(token, 1, 2);
    if (!d) return false;
    parts[i] = d->first;
    token.remove_prefix(d->second);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view text) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !isDelimiter(static_cast<unsigned char>(text[j]))) ++j;
    const auto token = text.substr(i, j - i);
    i = j;
    if (token.empty()) continue;
    int h, m, s;
    if (!haveTime && parseTime(token, h, m, s)) {
      haveTime = true;
      hour = h, minute = m, second = s;
      continue;
    }
    // The day is tried before the year, so in "06 Nov 94" the 06 becomes the day and 94, with the
    // day already taken, falls through to the year. A token that nothing accepts, such as "GMT",
    // is dropped.
    if (!haveDay) {
      if (auto d = digits(token, 1, 2)) {
        haveDay = true;
        day = d->first;
        continue;
      }
    }
    if (!haveMonth && token.size() >= 3) {
      const auto prefix = AsciiLower(token.substr(0, 3));
      bool found = false;
      for (int k = 0; k < 12; ++k)
        if (prefix == months[k]) {
          month = k + 1;
          found = true;
        }
      if (found) {
        haveMonth = true;
        continue;
      }
    }
    if (!haveYear) {
      if (auto d = digits(token, 2, 4)) {
        haveYear = true;
        year = d->first;
        continue;
      }
    }
  }
  // Two-digit years pivot at 70: 94 becomes 1994 and 37 becomes 2037.
  if (haveYear && year >= 70 && year <= 99) year += 1900;
  if (haveYear && year >= 0 && year <= 69) year += 2000;
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever the local time zone, and writes the normalised date
  // back into tm.
  const std::time_t t = timegm(&tm);
  // timegm normalises 31 February into March; such a date does not exist.
  if (tm.tm_mday != day) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<SetCookie> ParseSetCookie(std::string_view header) {
  // A control character other than tab rejects the whole header, not just the attribute it stands
  // in.
  for (unsigned char c : header)
    if (c < 0x20 && c != '\t') return std::nullopt;
  const auto semi = header.find(';');
  const auto pair = header.substr(0, semi);
  // The first '=' divides name and value, so "a=b=c" is the name "a" with the value "b=c".
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.name = std::string(trimWS(pair.substr(0, eq)));
  c.value = std::string(trimWS(pair.substr(eq + 1)));
  if (c.name.empty()) return std::nullopt;
  // rest keeps its leading ';' on each round, which is why the loop may remove one character
  // without a check. For "a=b; Secure" it starts as "; Secure" and is empty after one round.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : header.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    const auto next = rest.find(';');
    const auto av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    const auto aeq = av.find('=');
    const auto key = trimWS(av.substr(0, aeq));
    const auto val =
        aeq == std::string_view::npos ? std::string_view{} : trimWS(av.substr(aeq + 1));
    if (AsciiIEquals(key, "expires")) {
      // An unreadable date leaves an earlier Expires in place.
      if (auto t = ParseCookieDate(val)) c.expires = t;
    } else if (AsciiIEquals(key, "max-age")) {
      long long n = 0;
      const bool negative = !val.empty() && val.front() == '-';
      const auto digitsPart = negative ? val.substr(1) : val;
      // from_chars accepts a minus sign itself, so the isDigit test below is what refuses "--5". A
      // number too large for long long still counts: as a very long life, or as already expired
      // when negative.
      auto [ptr, ec] = std::from_chars(digitsPart.data(), digitsPart.data() + digitsPart.size(), n);
      if (!digitsPart.empty() && ptr == digitsPart.data() + digitsPart.size() &&
          ec == std::errc() && isDigit(digitsPart.front()))
        c.maxAge = negative ? -n : n;
      else if (!digitsPart.empty() && ec == std::errc::result_out_of_range)
        c.maxAge = negative ? -1 : (1ll << 40);
    } else if (AsciiIEquals(key, "domain")) {
      auto d = val;
      // ".Example.com" is stored as "example.com". An empty value looks the same as no Domain at
      // all.
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      c.domain = AsciiLower(d);
    } else if (AsciiIEquals(key, "path")) {
      // A path without a leading '/' also clears the one set by an earlier Path attribute, which
      // brings back the default path.
      c.path = !val.empty() && val.front() == '/' ? std::string(val) : std::string();
    } else if (AsciiIEquals(key, "secure")) {
      c.secure = true;
    } else if (AsciiIEquals(key, "httponly")) {
      c.httpOnly = true;
    } else if (AsciiIEquals(key, "samesite")) {
      c.sameSite = AsciiIEquals(val, "strict") ? SameSite::Strict
                   : AsciiIEquals(val, "lax")  ? SameSite::Lax
                   : AsciiIEquals(val, "none") ? SameSite::None
                                               : SameSite::Unset;
    }
  }
  return c;
}

}  // namespace quelt::platform::http
