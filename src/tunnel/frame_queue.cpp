#include "tunnel/frame_queue.h"

#include <algorithm>
#include <cstring>

namespace quelt::tunnel {

std::uint8_t* FrameQueue::push() {
  if (!ring_) ring_ = std::make_unique<std::uint8_t[]>(slots_ * frameSize);
  if (hasRoom()) return slot(head_ + count_++);
  overflow_.push_back(std::make_unique<Block>());
  return overflow_.back()->data();
}

std::span<const std::uint8_t> FrameQueue::front(std::size_t maxFrames) const {
  if (count_ == 0) return {};
  std::size_t run = std::min({count_, slots_ - head_, maxFrames});
  return {ring_.get() + head_ * frameSize, run * frameSize};
}

void FrameQueue::pop(std::size_t frames) {
  frames = std::min(frames, count_);
  head_ = (head_ + frames) % slots_;
  count_ -= frames;
  while (!overflow_.empty() && count_ < slots_) {
    std::memcpy(slot(head_ + count_++), overflow_.front()->data(), frameSize);
    overflow_.pop_front();
  }
}

void FrameQueue::clear() {
  ring_.reset();
  head_ = count_ = 0;
  overflow_.clear();
}

}  // namespace quelt::tunnel
