#include "tunnel/frame_queue.h"

#include <algorithm>
#include <cstring>

namespace quelt::tunnel {

// Every slot is written whole (header, payload and zero padding) before it is sent, so the ring
// can be a spare block of whatever it held: a new data connection reuses the ring of one that
// ended instead of mapping and zeroing half a megabyte.
std::uint8_t* FrameQueue::nextSlot() {
  if (!ring_.data()) ring_ = platform::net::TakeBlock(slots_ * frameSize);
  return slot(head_ + count_++);
}

std::uint8_t* FrameQueue::freeSlot(std::size_t i) {
  if (!ring_.data()) ring_ = platform::net::TakeBlock(slots_ * frameSize);
  return slot(head_ + count_ + i);
}

std::uint8_t* FrameQueue::pushData() {
  tailOpen_ = true;
  return nextSlot();
}

void FrameQueue::pushHeader(const frame& f) {
  tailOpen_ = false;
  if (hasRoom()) {
    std::uint8_t* out = nextSlot();
    writeHeader(f, out);
    std::memset(out + frameHdrSize, 0, frameSize - frameHdrSize);
    return;
  }
  writeHeader(f, overflow_.emplace_back().data());
}

std::span<const std::uint8_t> FrameQueue::take(std::size_t maxFrames) {
  if (count_ == 0) return {};
  std::size_t run = std::min({count_, slots_ - head_, maxFrames});
  if (run == count_ && run > 1 && tailOpen_) {
    const std::size_t tail = payloadOf(slot(head_ + count_ - 1));
    if (tail > 0 && tail < maxPayload) --run;
  }
  taken_ = run;
  return {ring_.data() + head_ * frameSize, run * frameSize};
}

void FrameQueue::pop(std::size_t frames) {
  frames = std::min(frames, count_);
  head_ = (head_ + frames) % slots_;
  count_ -= frames;
  taken_ = 0;
  const bool overflowed = !overflow_.empty();
  if (overflowed) tailOpen_ = false;
  while (!overflow_.empty() && count_ < slots_) {
    std::uint8_t* out = slot(head_ + count_++);
    std::memcpy(out, overflow_.front().data(), frameHdrSize);
    std::memset(out + frameHdrSize, 0, frameSize - frameHdrSize);
    overflow_.pop_front();
  }
  if (overflowed && overflow_.empty()) overflow_ = {};  // a backlog's memory goes with it
}

void FrameQueue::clear() {
  platform::net::KeepBlock(std::move(ring_));
  head_ = count_ = taken_ = 0;
  tailOpen_ = false;
  overflow_ = {};
}

}  // namespace quelt::tunnel
