// Where a flow keeps inbound payload its local end has not taken yet, past its in-memory inbox:
// memory within one process-wide budget, then a temporary file of its own, up to a per-flow cap.
// The frame reader never waits for a slow local end, so the other flows of its data connection
// are not held up; only a flow that falls behind by more than the cap is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/net/spare_blocks.h"

namespace quelt::tunnel {

struct BacklogLimits {
  // Bytes that all flows' inboxes and in-memory backlogs hold together, at most.
  std::size_t memory = 64u << 20;
  // Bytes one flow may be behind (inbox, memory and file) before it is closed.
  std::size_t flowCap = 256u << 20;
  // Folder of the temporary files; empty is the system's.
  std::string folder;
};

BacklogLimits CurrentBacklogLimits();
// The per-flow cap alone (read on every delivery that waits, so without a lock).
std::size_t BacklogFlowCap();
// Tests: other limits (for flows that take storage from now on).
void SetBacklogLimits(const BacklogLimits& limits);

// The process-wide memory budget of inboxes and backlogs.
class BacklogMemory {
 public:
  // Takes `n` bytes of the budget; false (nothing taken) when that would exceed it.
  static bool tryTake(std::size_t n);
  // Takes `n` bytes even past the budget (the least a flow with waiting bytes holds).
  static void take(std::size_t n);
  static void give(std::size_t n);
  static std::size_t used();
};

// Blocks of backlog chunks (kChunkBytes), kept by the thread for its next flow that falls behind:
// a backlog that swings between a few chunks and many costs no allocation per swing, and at most
// kKeptChunks of them stay when no flow needs them.
inline constexpr std::size_t kChunkBytes = 256 * 1024;
inline constexpr std::size_t kKeptChunks = 16;
platform::net::Block TakeChunk();
void KeepChunk(platform::net::Block block);

// Backlog bytes in memory: [begin, end) of a block.
struct BacklogChunk {
  platform::net::Block block;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A flow's memory chunks, oldest first: a vector used from `head` on, so chunks that come and go
// allocate nothing once it has grown (a deque takes a node every few chunks).
class ChunkQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  BacklogChunk& front() { return items_[head_]; }
  BacklogChunk& back() { return items_.back(); }
  void push(BacklogChunk c) {
    if (empty()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 8 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(c));
  }
  void pop() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }
  // Hands every chunk to `f` and empties the queue.
  template <class F>
  void drain(F&& f) {
    for (std::size_t i = head_; i < items_.size(); ++i) f(items_[i]);
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<BacklogChunk> items_;
  std::size_t head_ = 0;
};

// A temporary file (mode 0600) of one flow's oldest-first bytes, written at the end and read from
// the front. Its name is removed as soon as it is made, so it goes with the flow however the
// process ends.
class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  bool open() const { return fd_ >= 0; }
  std::size_t size() const { return end_ - begin_; }
  Result<void> append(const std::uint8_t* bytes, std::size_t n);
  // Reads up to `n` of the oldest bytes into `out`, consuming them.
  Result<std::size_t> take(std::uint8_t* out, std::size_t n);

 private:
  int fd_ = -1;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace quelt::tunnel
