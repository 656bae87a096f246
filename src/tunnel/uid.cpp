/*
 * Writes the bytes in stored order, high four bits first, keeping leading zeros: 0x0a becomes
 * "0a".
 */
#include "tunnel/uid.h"

#include <algorithm>

namespace quelt::tunnel {

std::string UID::String() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes_) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool UID::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace quelt::tunnel
