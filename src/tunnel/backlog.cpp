/*
 * Storage for what a flow's inbox cannot hold: a process-wide byte count, a per-thread stock of
 * chunk blocks and a file written at its end and read from its front. The count and the stock know
 * nothing of each other, so code that takes or keeps a chunk also has to call BacklogMemory. The
 * limits live twice, whole under a mutex and the two numbers as atomics, so the checks made on
 * delivery take no lock.
 */
#include "tunnel/backlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace quelt::tunnel {
namespace {

std::mutex limitsMutex;
BacklogLimits limits;
std::atomic<std::size_t> memoryLimit{BacklogLimits{}.memory};
std::atomic<std::size_t> flowCap{BacklogLimits{}.flowCap};
std::atomic<std::size_t> memoryUsed{0};

struct KeptChunks {
  std::array<platform::net::Block, kKeptChunks> blocks;
  std::size_t count = 0;
  ~KeptChunks() { gone = true; }
  // Set once the thread's blocks are destroyed: flows destroyed after that let theirs go.
  static inline thread_local bool gone = false;
};
thread_local KeptChunks keptChunks;

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

platform::net::Block TakeChunk() {
  if (KeptChunks::gone || keptChunks.count == 0) return platform::net::Block(kChunkBytes);
  return std::move(keptChunks.blocks[--keptChunks.count]);
}

void KeepChunk(platform::net::Block block) {
  // A block that is turned away is freed when the parameter goes. Letting in only full-size blocks
  // is what allows TakeChunk to hand one out without looking at its size.
  if (KeptChunks::gone || block.size() != kChunkBytes || keptChunks.count == kKeptChunks) return;
  keptChunks.blocks[keptChunks.count++] = std::move(block);
}

BacklogLimits CurrentBacklogLimits() {
  std::lock_guard lock(limitsMutex);
  return limits;
}

// Lowering the budget takes nothing back: bytes already counted stay so, and tryTake fails until
// enough of them are given.
void SetBacklogLimits(const BacklogLimits& l) {
  std::lock_guard lock(limitsMutex);
  limits = l;
  memoryLimit = l.memory;
  flowCap = l.flowCap;
}

std::size_t BacklogFlowCap() {
  return flowCap.load(std::memory_order_relaxed);
}

bool BacklogMemory::tryTake(std::size_t n) {
  const std::size_t limit = memoryLimit.load(std::memory_order_relaxed);
  std::size_t used = memoryUsed.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `used`, so the limit is tested again on the fresh count. With the
    // default 64 MiB, 256 chunks of 256 KiB fit exactly and the next is refused.
    if (used + n > limit) return false;
  } while (!memoryUsed.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BacklogMemory::take(std::size_t n) {
  memoryUsed.fetch_add(n, std::memory_order_relaxed);
}

void BacklogMemory::give(std::size_t n) {
  memoryUsed.fetch_sub(n, std::memory_order_relaxed);
}

std::size_t BacklogMemory::used() {
  return memoryUsed.load(std::memory_order_relaxed);
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SpillFile::append(const std::uint8_t* bytes, std::size_t n) {
  if (fd_ < 0) {
    std::string folder = CurrentBacklogLimits().folder;
    if (folder.empty()) {
      std::error_code ec;
      folder = std::filesystem::temp_directory_path(ec).string();
      if (ec) folder = "/tmp";
    }
    std::string name = folder + "/quelt-backlog-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    // mkstemp makes the file 0600, exclusively; the name goes at once.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Error(errnoText("cannot create backlog file"));
    ::unlink(path.data());
    fd_ = fd;
  }
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, bytes, n, static_cast<off_t>(end_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Error(errnoText("cannot write backlog file"));
    bytes += w;
    n -= static_cast<std::size_t>(w);
    // Advanced after each partial write, so the offsets match what reached the file even if a
    // later round fails.
    end_ += static_cast<std::uint64_t>(w);
  }
  return platform::ok();
}

Result<std::size_t> SpillFile::take(std::uint8_t* out, std::size_t n) {
  // Never more than is stored. Conn::refill asks only while size() is above zero, so the file is
  // open by then.
  n = std::min<std::uint64_t>(n, end_ - begin_);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(begin_ + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Error(errnoText("cannot read backlog file"));
    got += static_cast<std::size_t>(r);
  }
  // Moved only once the whole read succeeded. With 300 bytes stored, taking 100 leaves begin_ at
  // 100; taking 200 more makes both offsets 300, which resets them.
  begin_ += got;
  if (begin_ == end_) {
    // Drained: the space is given back and the next bytes start at the front again.
    begin_ = end_ = 0;
    if (::ftruncate(fd_, 0) != 0) return Error(errnoText("cannot truncate backlog file"));
  }
  return got;
}

}  // namespace quelt::tunnel
