/*
 * Converts times between Unix seconds with nanoseconds and RFC 3339 text, and carries that text in
 * JSON strings. seconds_ counts in UTC and offset_ only says how the time is shown: Format adds
 * it, Parse subtracts it. The other ways to build a time end in FromUnix, which brings the
 * nanoseconds into 0..999999999, a range Format relies on for its nine-digit fraction.
 */
#include "vadrel/encoding/json/time.h"

#include <ctime>

#include "platform/format.h"
#include "vadrel/encoding/json/errors.h"

namespace quelt::vadrel::encoding::json {
namespace {

using namespace std::chrono;

// Rounds toward minus infinity for a positive b, where plain division rounds toward zero: -1 /
// 86400 is 0, but the result here is -1. Times before 1970 need this to land on the right day and
// second.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0));
}

Error badTime(std::string_view text, std::string_view why) {
  return Error(platform::Sprintf("parsing time %q as RFC 3339: %s", text, why), Errc::InvalidValue);
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset) {
  Time t;
  // Seconds take the carry before nanos is overwritten: 5 s with -1 ns becomes 4 s with 999999999
  // ns.
  seconds += floorDiv(nanos, 1000000000);
  nanos = static_cast<std::int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000);
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset;
  return t;
}

Time Time::FromTimePoint(system_clock::time_point tp, std::int32_t offset) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = floorDiv(ns, 1000000000);
  return FromUnix(s, static_cast<std::int32_t>(ns - s * 1000000000), offset);
}

Time Time::Now() {
  auto now = system_clock::now();
  std::time_t tt = system_clock::to_time_t(now);
  // The local breakdown is wanted just for tm_gmtoff, the zone offset in force at this very
  // moment.
  std::tm local{};
  ::localtime_r(&tt, &local);
  return FromTimePoint(now, static_cast<std::int32_t>(local.tm_gmtoff));
}

system_clock::time_point Time::TimePoint() const {
  // Each part is cast to the clock's own tick, so a coarser clock loses the finer digits; the
  // offset is not carried over.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(seconds_)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos_)));
}

std::string Time::Format() const {
  std::int64_t local = seconds_ + offset_;
  // Floored, so secs stays within 0..86399: local = -1 gives day -1 and second 86399, which is
  // 1969-12-31T23:59:59.
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      platform::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos_ != 0) {
    // Trailing zeros go, so 500000000 is written as ".5"; nanos_ is not 0 here, so a digit remains
    // to stop the loop.
    std::string frac = platform::Sprintf(".%09d", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += platform::Sprintf("%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  std::size_t i = 0;
  // Reads exactly n digits at the shared position i. On failure i may stand midway, which is
  // harmless as the callers then give up.
  auto digits = [&](int n, int& v) {
    v = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  auto expect = [&](char c) {
    if (i >= text.size() || (text[i] != c && !(c == 'T' && text[i] == 't'))) return false;
    ++i;
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d))
    return badTime(text, "bad date");
  if (!expect('T') || !digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') ||
      !digits(2, s))
    return badTime(text, "bad time of day");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Checks the day against its month and year, so 2023-02-29 is refused.
  if (!ymd.ok()) return badTime(text, "day out of range");
  if (h > 23 || mi > 59 || s > 59) return badTime(text, "time of day out of range");
  std::int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int n = 0;
    // Digits after the ninth are read but dropped. Shorter fractions are scaled up below: ".25"
    // gives 25 with n = 2, then seven tenfold steps make 250000000.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++n)
      if (n < 9) nanos = nanos * 10 + (text[i] - '0');
    if (n == 0) return badTime(text, "bad fractional second");
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59)
      return badTime(text, "bad zone offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return badTime(text, "missing zone offset");
  }
  if (i != text.size()) return badTime(text, "extra text after the time");
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0, with 7200 kept as the offset for Format.
  return FromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, nanos, offset);
}

void toJson(Json& j, const Time& t) {
  j = t.Format();
}

// t is assigned only after a successful parse, so null or an error leaves it unchanged. Fields
// read through decodeValue are parsed there, with their key in the error.
Result<void> fromJson(const Json& j, Time& t) {
  if (j.is_null()) return platform::ok();
  if (!j.is_string()) return WrongType("time", "string", j);
  auto r = Time::Parse(j.get_ref<const std::string&>());
  if (!r) return r.error();
  t = *r;
  return platform::ok();
}

}  // namespace quelt::vadrel::encoding::json
