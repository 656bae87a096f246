// The 16-byte identifier of the frame protocol's flow keys (users and tunnels on the server
// side), written as 32 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quelt::tunnel {

class UID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UID() = default;
  explicit UID(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  std::string String() const;
  bool Equals(const UID& other) const { return bytes_ == other.bytes_; }
  bool IsZero() const;

 private:
  Bytes bytes_{};
};

}  // namespace quelt::tunnel
