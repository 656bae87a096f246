// Byte blocks that streams let go of when their traffic falls off (a drained pipe, a TLS session
// back to one record's room), kept by the thread for its next stream that needs one of that size.
// A stream that swings between trickle and bulk then costs no allocation per swing, and idle
// streams still hold no large buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quelt::platform::net {

// An owned run of bytes; a moved-from or default block is empty (size 0).
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  Block(Block&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// A block of `size` bytes, contents unspecified: one this thread kept, or a new one.
Block TakeBlock(std::size_t size);
// Keeps `block` for this thread's next TakeBlock of its size; a few are kept, the oldest goes.
void KeepBlock(Block block);

}  // namespace quelt::platform::net
