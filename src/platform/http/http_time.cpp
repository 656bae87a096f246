/*
 * Converts between points in time and HTTP date text. Parsing tries three layouts in turn, and the
 * first that matches the entire text hands its numbers to fromFields, which checks them against
 * the calendar before building a time. Day and month names come from fixed English tables, so the
 * locale plays no part in them.
 */
#include "platform/http/http_time.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace quelt::platform::http {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

std::optional<SysSeconds> fromFields(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  // Month -1 is monthIndex's answer for an unknown name. A second of 60 is let through and carries
  // over: 23:59:60 becomes 00:00:00 of the next day.
  if (month < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month + 1)),
                     std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

}  // namespace

SysSeconds NowSeconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string FormatHttpTime(SysSeconds t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 31 Dec 1969, 23:59:59.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss hms(t - days);
  weekday wd(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::optional<SysSeconds> ParseHttpTime(std::string_view text) {
  std::string s(text);
  char wd[16] = {}, mon[4] = {}, zone[8] = {};
  // `used` gets the number of characters consumed from %n, which sscanf leaves out of its result;
  // comparing it with the size rejects trailing text.
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wd, &day, mon, &year, &h, &m,
                  &sec, zone, &used) == 8 &&
      std::string_view(zone) == "GMT" && used == int(s.size()))
    return fromFields(year, monthIndex(mon), day, h, m, sec);
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  used = 0;
  // The letter set stops at the comma, which %s would swallow. Two-digit years split at 69: 68 is
  // 2068, 94 is 1994.
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wd, &day, mon, &year, &h,
                  &m, &sec, zone, &used) == 8 &&
      std::string_view(zone) == "GMT" && used == int(s.size()))
    return fromFields(year < 69 ? 2000 + year : 1900 + year, monthIndex(mon), day, h, m, sec);
  // asctime: Sun Nov  6 08:49:37 1994
  used = 0;
  if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &m, &sec, &year,
                  &used) == 7 &&
      used == int(s.size()))
    return fromFields(year, monthIndex(mon), day, h, m, sec);
  return std::nullopt;
}

}  // namespace quelt::platform::http
