// The send queue of one data connection: whole 4096-byte frames in a ring of contiguous slots,
// so the writer can hand several queued frames to one write. Header-only frames (closes,
// keep-alives, connection errors) that arrive while the ring is full wait in an overflow list,
// which keeps only their 52-byte headers, and move into the ring in order.
// Not thread-safe: the data connection guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "platform/net/spare_blocks.h"
#include "tunnel/frame.h"

namespace quelt::tunnel {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t slots) : slots_(slots) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() { clear(); }

  // A ring slot for a Data frame, only while hasRoom(); the caller fills all 4096 bytes.
  std::uint8_t* pushData();
  // Queues a header-only frame (zero padding): in the ring when it has room, else overflowed.
  void pushHeader(const frame& f);
  // Whether a data frame may take a ring slot now (ring not full, nothing overflowed).
  bool hasRoom() const { return count_ < slots_ && overflow_.empty(); }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_ + overflow_.size(); }
  std::size_t overflowed() const { return overflow_.size(); }

  // Data slots free after the queued frames (none while headers wait in the overflow); the caller
  // may fill the first `n` in place and then queue them with commit(n).
  std::size_t freeSlots() const { return overflow_.empty() ? slots_ - count_ : 0; }
  std::uint8_t* freeSlot(std::size_t i);
  void commit(std::size_t n) { count_ += n; }

  // The oldest contiguous run of at most `maxFrames` frames; it stays queued until pop().
  std::span<const std::uint8_t> front(std::size_t maxFrames) const;
  // Drops the `frames` oldest frames (just written) and refills the ring from the overflow.
  void pop(std::size_t frames);
  // Lets all memory go (the ring to this thread's spare blocks).
  void clear();

 private:
  using Header = std::array<std::uint8_t, frameHdrSize>;
  std::uint8_t* slot(std::size_t i) { return ring_.data() + (i % slots_) * frameSize; }
  std::uint8_t* nextSlot();

  std::size_t slots_;
  platform::net::Block ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::deque<Header> overflow_;
};

}  // namespace quelt::tunnel
