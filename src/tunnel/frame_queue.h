// The send queue of one data connection: whole 4096-byte frames in a ring of contiguous slots,
// so the writer can hand several queued frames to one write. Header-only frames (closes,
// keep-alives, connection errors) that arrive while the ring is full wait in an overflow list,
// which keeps only their 52-byte headers, and move into the ring in order. The newest frame,
// when it is a Data frame the writer has not taken yet, stays open: its flow's next bytes may
// join it instead of starting a frame of their own. A short one behind other frames is left for
// the writer's next write, so bytes that come while those go out still fill it.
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
  void commit(std::size_t n) {
    count_ += n;
    tailOpen_ = tailOpen_ || n > 0;
  }

  // The newest frame while it is a Data frame not yet taken by the writer, else null.
  std::uint8_t* openTail() {
    return tailOpen_ && count_ > taken_ ? slot(head_ + count_ - 1) : nullptr;
  }

  // The oldest contiguous run of at most `maxFrames` frames, taken by the writer: its bytes stay
  // as they are until pop(). An open short newest frame is taken only when it is alone.
  std::span<const std::uint8_t> take(std::size_t maxFrames);
  // Drops the `frames` oldest frames (just written) and refills the ring from the overflow.
  void pop(std::size_t frames);
  // The dataLen field of a queued frame.
  static std::size_t payloadOf(const std::uint8_t* f) {
    return std::size_t{f[24]} << 24 | std::size_t{f[25]} << 16 | std::size_t{f[26]} << 8 | f[27];
  }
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
  std::size_t taken_ = 0;  // frames at the head handed to the writer
  bool tailOpen_ = false;  // the newest frame is a Data frame
  std::deque<Header> overflow_;
};

}  // namespace quelt::tunnel
