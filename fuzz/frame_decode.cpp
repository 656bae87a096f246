// Arbitrary bytes as received frames: decoding never reads past the frame, and every decoded
// frame re-encodes to the same header and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/frame.h"

using namespace quelt::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  frame f;
  (void)f.shallow_read({data, size});  // any size: only 4096 bytes may decode
  std::vector<std::uint8_t> buffer(frameSize, 0);
  std::memcpy(buffer.data(), data, std::min(size, frameSize));
  f.reset();
  if (!f.shallow_read(buffer)) return 0;
  const std::uint8_t* end = buffer.data() + buffer.size();
  if (f.header.data() + f.header.size() > end || f.data.data() + f.data.size() > end) std::abort();
  std::vector<std::uint8_t> again(frameSize, 0xEE);
  auto encoded = f.bytes(again);
  if (!encoded) std::abort();
  if (std::memcmp(again.data(), buffer.data(), 48) != 0) std::abort();
  std::size_t used = frameHdrSize + f.headerLen + f.dataLen;
  if (std::memcmp(again.data() + frameHdrSize, buffer.data() + frameHdrSize, used - frameHdrSize))
    std::abort();
  return 0;
}
