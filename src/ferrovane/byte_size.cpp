/*
 * Scales byte counts for display and carries them through JSON as plain integers. Units picks the
 * divisor and unit, and String formats its result; the JSON functions bypass both, so no precision
 * is lost to rounding.
 */
#include "ferrovane/byte_size.h"

#include "ferrovane/record_fields.h"
#include "platform/format.h"

namespace quelt::ferrovane {

namespace json = vadrel::encoding::json;

ByteSize::Scaled ByteSize::Units() const {
  const auto count = static_cast<double>(bytes_);
  // The limits are compared on the integer, so they are exact: 999 stays "B", 1000 becomes 1 "KB"
  // and 2500000 becomes 2.5 "MB".
  if (bytes_ < 1000) return {count, "B"};
  if (bytes_ < 1000'000) return {count / 1e3, "KB"};
  if (bytes_ < 1000'000'000) return {count / 1e6, "MB"};
  if (bytes_ < 1000'000'000'000) return {count / 1e9, "GB"};
  return {count / 1e12, "TB"};
}

std::string ByteSize::String() const {
  const auto scaled = Units();
  return platform::Sprintf("%.02f %s", scaled.value, scaled.unit);
}

void toJson(Json& j, const ByteSize& s) {
  j = s.Bytes();
}

Result<void> fromJson(const Json& j, ByteSize& s) {
  // Decoding goes through a local, so a failure leaves s unchanged.
  std::uint64_t bytes = s.Bytes();
  if (auto r = json::FromJson(j, bytes); !r) return r;
  s = ByteSize(bytes);
  return platform::ok();
}

namespace {
constexpr auto dataUsageFields = [](auto& io, auto& d) {
  io("Daily", d.Daily)("Monthly", d.Monthly);
};
}  // namespace

void toJson(Json& j, const DataUsage& d) {
  WriteRecord(j, d, dataUsageFields);
}
Result<void> fromJson(const Json& j, DataUsage& d) {
  return ReadRecord(j, d, dataUsageFields);
}

}  // namespace quelt::ferrovane
