// Byte counts of the service's accounting and their short text in powers of 1000 ("1.50 KB").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Json;

class ByteSize {
 public:
  constexpr ByteSize(std::uint64_t bytes = 0) : bytes_(bytes) {}  // NOLINT: a count is a size

  struct Scaled {
    double value;
    std::string_view unit;  // "B", "KB", "MB", "GB" or "TB"
  };

  constexpr std::uint64_t Bytes() const { return bytes_; }
  Scaled Units() const;
  // "%.02f %s" with the scaled value and its unit.
  std::string String() const;

  friend constexpr bool operator==(ByteSize, ByteSize) = default;

 private:
  std::uint64_t bytes_;
};

void toJson(Json& j, const ByteSize& s);
Result<void> fromJson(const Json& j, ByteSize& s);

struct DataUsage {
  ByteSize Daily;
  ByteSize Monthly;
};

void toJson(Json& j, const DataUsage& d);
Result<void> fromJson(const Json& j, DataUsage& d);

}  // namespace quelt::ferrovane
