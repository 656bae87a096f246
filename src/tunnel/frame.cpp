/*
 * Converts frames between the struct and their 4096-byte wire form. Encoding checks every length
 * before it writes a byte, then lays out header, header block, payload and padding. Decoding
 * copies the fixed fields but only points the two views into the input, which must outlive them.
 * Both directions use one size computation, so they enforce the same limit.
 */
#include "tunnel/frame.h"

#include <cstring>
#include <string>

namespace quelt::tunnel {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  // The shift runs 24, 16, 8, 0, so 4096 is stored as 00 00 10 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// 64-bit sum, so no length combination can wrap around.
std::uint64_t encodedSize(std::uint64_t headerLen, std::uint64_t dataLen) {
  return frameHdrSize + headerLen + dataLen;
}

}  // namespace

void writeHeader(const frame& f, std::uint8_t* out) {
  out[0] = f.ip;
  out[1] = f.version;
  put16(out + 2, f.option);
  put64(out + 4, f.connID);
  put64(out + 12, f.flowID);
  put32(out + 20, f.headerLen);
  put32(out + 24, f.dataLen);
  std::memcpy(out + 28, f.address.data(), 16);
  out[44] = f.protocol;
  out[45] = f.frag;
  put16(out + 46, f.offset);
  std::memset(out + 48, 0, 4);
}

Result<std::span<const std::uint8_t>> frame::bytes(std::span<std::uint8_t> buffer) const {
  auto size = encodedSize(headerLen, dataLen);
  if (size > frameSize) {
    return Error("computed size of frame is too large: " + std::to_string(size) + "/" +
                 std::to_string(frameSize));
  }
  if (buffer.size() < frameSize) return Error("buffer passed to frame encoding is too small");
  // The length fields decide how much is copied; a longer span is cut to them, a shorter one would
  // be read past its end.
  if (header.size() < headerLen || data.size() < dataLen)
    return Error("frame lengths exceed the header block or payload given");
  std::uint8_t* out = buffer.data();
  writeHeader(*this, out);
  // With headerLen 100 and dataLen 1000 the payload starts at byte 152, and the 2944 bytes from
  // 1152 on are zeroed.
  if (headerLen) std::memcpy(out + frameHdrSize, header.data(), headerLen);
  if (dataLen) std::memcpy(out + frameHdrSize + headerLen, data.data(), dataLen);
  std::memset(out + size, 0, frameSize - size);
  return buffer.first(frameSize);
}

Result<std::vector<std::uint8_t>> frame::bytes() const {
  std::vector<std::uint8_t> buffer(frameSize);
  auto r = bytes(buffer);
  if (!r) return r.error();
  return buffer;
}

Result<void> frame::shallow_read(std::span<const std::uint8_t> buffer) {
  if (buffer.size() != frameSize)
    return Error("error: buffer passed in Frame.Read() does not match frame size");
  const std::uint8_t* in = buffer.data();
  ip = in[0];
  version = in[1];
  option = get16(in + 2);
  connID = get64(in + 4);
  flowID = get64(in + 12);
  headerLen = get32(in + 20);
  dataLen = get32(in + 24);
  std::memcpy(address.data(), in + 28, 16);
  protocol = in[44];
  frag = in[45];
  offset = get16(in + 46);
  // Views of an earlier read go before the length check, so a frame failing it leaves none behind,
  // though its scalar fields are already stored.
  header = {};
  data = {};
  // Must precede the subspan calls, which do not check their range.
  if (encodedSize(headerLen, dataLen) > frameSize)
    return Error("error: frame lengths reach past the end of the frame");
  if (headerLen) header = buffer.subspan(frameHdrSize, headerLen);
  if (dataLen) data = buffer.subspan(frameHdrSize + headerLen, dataLen);
  return ok();
}

std::vector<std::span<const std::uint8_t>> splitSlice(std::span<const std::uint8_t> bytes,
                                                      std::size_t size) {
  std::vector<std::span<const std::uint8_t>> pieces;
  // A zero step would never advance the loop below.
  if (size == 0) size = 1;
  // 10000 bytes at size 4044 give pieces of 4044, 4044 and 1912.
  for (std::size_t off = 0; off < bytes.size(); off += size)
    pieces.push_back(bytes.subspan(off, std::min(size, bytes.size() - off)));
  return pieces;
}

}  // namespace quelt::tunnel
