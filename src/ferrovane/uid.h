// A 16-byte identifier, written as 32 lower-case hexadecimal digits (in JSON: that text quoted),
// made from the bytes of a random version-4 UUID. The one identifier of the service's records
// and of the configuration (quelt::UID is this type).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Json;

class UID {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes16 = std::array<std::uint8_t, kSize>;

  UID() = default;  // all zeros
  explicit UID(const Bytes16& bytes) : bytes_(bytes) {}

  // Decodes hexadecimal text and copies the first min(16, decoded length) bytes over the front;
  // invalid text (also an odd number of digits) returns the decoder's error and changes nothing.
  Result<void> Set(std::string_view text);

  const Bytes16& Bytes() const { return bytes_; }
  std::string String() const;
  bool Equals(const UID& other) const { return bytes_ == other.bytes_; }
  bool EqualsHex(std::string_view text) const;
  bool IsZero() const;
  void Zero() { bytes_.fill(0); }

  std::string MarshalJSON() const;
  // Drops the first and last character (the quotes) and parses the rest with UIDFromString;
  // never fails, so an undecodable value gives all zeros.
  void UnmarshalJSON(std::string_view value);

  bool operator==(const UID&) const = default;

 private:
  Bytes16 bytes_{};
};

// The 16 bytes of a random version-4 UUID from the cryptographic random source.
UID NewUID();
// Parsed with Set from all zeros; text that is not valid hexadecimal gives all zeros.
UID UIDFromString(std::string_view text);

void toJson(vadrel::encoding::json::Json& j, const UID& id);
Result<void> fromJson(const vadrel::encoding::json::Json& j, UID& id);

}  // namespace quelt::ferrovane
