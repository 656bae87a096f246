// A point in time with the zone offset it was written in, as records store times: RFC 3339 text
// with as many fractional digits as needed and "Z" for UTC. The default value is the zero time,
// 0001-01-01T00:00:00Z, which lies outside what a system_clock time_point can hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::vadrel::encoding::json {

class Time {
 public:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  // `offset` is the zone's offset east of UTC in seconds; it changes the text, not the instant.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset = 0);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp, std::int32_t offset = 0);
  // The current time in the local zone.
  static Time Now();
  static Result<Time> Parse(std::string_view text);

  std::chrono::system_clock::time_point TimePoint() const;
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t Offset() const { return offset_; }
  bool IsZero() const { return seconds_ == kZeroUnix && nanos_ == 0; }
  std::string Format() const;

  // The same instant, whatever the zones.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    return a.seconds_ != b.seconds_ ? a.seconds_ <=> b.seconds_ : a.nanos_ <=> b.nanos_;
  }

 private:
  std::int64_t seconds_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

void toJson(Json& j, const Time& t);
Result<void> fromJson(const Json& j, Time& t);

}  // namespace quelt::vadrel::encoding::json
