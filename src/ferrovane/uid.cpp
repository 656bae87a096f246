/*
 * Makes, parses and prints the 16-byte identifier. Parsing from text or JSON ends in Set, which
 * checks the whole text before it touches the bytes.
 */
#include "ferrovane/uid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/ascii.h"
#include "platform/format.h"

namespace quelt::ferrovane {

Result<void> UID::Set(std::string_view text) {
  std::vector<std::uint8_t> decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (platform::AsciiHexValue(text[i]) < 0)
      return Error(platform::Sprintf("encoding/hex: invalid byte: %U %q", text[i], text[i]));
  }
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  // Two digits make one byte, the first being the high half: "3f" gives 3 << 4 | 15, or 63.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    decoded.push_back(static_cast<std::uint8_t>(platform::AsciiHexValue(text[i]) << 4 |
                                                platform::AsciiHexValue(text[i + 1])));
  // Bytes past the sixteenth are dropped, and shorter text leaves the remaining bytes as they
  // were; empty text succeeds and changes nothing.
  std::copy_n(decoded.begin(), std::min(decoded.size(), kSize), bytes_.begin());
  return platform::ok();
}

std::string UID::String() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSize);
  for (auto b : bytes_) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

// Compares decoded bytes, so short text counts as padded with zeros: "01" equals an identifier of
// byte 1 followed by fifteen zeros.
bool UID::EqualsHex(std::string_view text) const {
  return Equals(UIDFromString(text));
}

bool UID::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string UID::MarshalJSON() const {
  return "\"" + String() + "\"";
}

void UID::UnmarshalJSON(std::string_view value) {
  // Too short to hold the quotes: nothing to parse, so the value is all zeros.
  *this = value.size() < 2 ? UID() : UIDFromString(value.substr(1, value.size() - 2));
}

UID NewUID() {
  UID::Bytes16 b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("random source failed");
  // Keeps the low four random bits: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six random bits: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UID(b);
}

UID UIDFromString(std::string_view text) {
  UID id;
  (void)id.Set(text);
  return id;
}

void toJson(vadrel::encoding::json::Json& j, const UID& id) {
  j = id.String();
}

// Marshalling again restores the quotes that UnmarshalJSON strips. A JSON null arrives as "null",
// is cut to "ul" and gives all zeros.
Result<void> fromJson(const vadrel::encoding::json::Json& j, UID& id) {
  id.UnmarshalJSON(vadrel::encoding::json::Marshal(j));
  return platform::ok();
}

}  // namespace quelt::ferrovane
