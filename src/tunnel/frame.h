// The frame protocol of data connections: every frame is exactly 4096 bytes, a 52-byte
// big-endian header, an optional header block, the payload, and zero padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"

namespace quelt::tunnel {

using platform::ok;

inline constexpr std::size_t frameSize = 4096;
inline constexpr std::size_t frameHdrSize = 52;
inline constexpr std::size_t maxPayload = frameSize - frameHdrSize;  // 4044

inline constexpr std::uint8_t frameVer1 = 1;
inline constexpr std::uint8_t frameVer2 = 2;

inline constexpr std::uint8_t IPv0 = 0;
inline constexpr std::uint8_t IPv4 = 4;
inline constexpr std::uint8_t IPv6 = 6;

inline constexpr std::uint16_t Hello = 1;
inline constexpr std::uint16_t KeepAlive = 2;
inline constexpr std::uint16_t Ready = 3;
inline constexpr std::uint16_t RelayRequest = 4;
inline constexpr std::uint16_t Data = 5;
inline constexpr std::uint16_t Close = 6;
inline constexpr std::uint16_t ConnError = 1001;

inline constexpr std::uint8_t TCP = 1;
inline constexpr std::uint8_t UDP = 2;
inline constexpr std::uint8_t HTTP = 3;

inline constexpr std::size_t UIDLen = 16;

using Address16 = std::array<std::uint8_t, 16>;

// One decoded or to-be-encoded frame. `header` and `data` are views: into the buffer a frame was
// decoded from, or into the caller's bytes for a frame being encoded.
struct frame {
  std::uint8_t ip = 0;
  std::uint8_t version = 0;
  std::uint16_t option = 0;
  std::uint64_t connID = 0;
  std::uint64_t flowID = 0;
  std::uint32_t headerLen = 0;
  std::uint32_t dataLen = 0;
  Address16 address{};
  std::uint8_t protocol = 0;
  std::uint8_t frag = 0;
  std::uint16_t offset = 0;
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> data;

  // Encodes into the first 4096 bytes of `buffer` and returns them; bytes after the payload are
  // zeroed, so a reused buffer never leaks an older frame's bytes.
  Result<std::span<const std::uint8_t>> bytes(std::span<std::uint8_t> buffer) const;
  // Encodes into a fresh zero-filled 4096-byte buffer.
  Result<std::vector<std::uint8_t>> bytes() const;
  // Decodes a 4096-byte frame in place; `header` and `data` view `buffer` afterwards.
  Result<void> shallow_read(std::span<const std::uint8_t> buffer);
  void reset() { *this = frame(); }
};

// Writes the 52 header bytes of `f` (reserved bytes zero) to `out`.
void writeHeader(const frame& f, std::uint8_t* out);

// Consecutive views of at most `size` bytes covering `bytes` in order; empty input, empty list.
std::vector<std::span<const std::uint8_t>> splitSlice(std::span<const std::uint8_t> bytes,
                                                      std::size_t size);

}  // namespace quelt::tunnel
