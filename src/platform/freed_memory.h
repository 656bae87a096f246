// Gives memory that the allocator keeps after a burst back to the system. glibc returns only the
// top of a heap by itself: after thousands of flows have come and gone, their freed blocks stay
// resident in every shard's arena until malloc_trim releases the free pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace quelt::platform {

class FreedMemory {
 public:
  // The allocator holding this much more free memory than at its least since the last trim
  // counts as the end of a burst.
  static constexpr std::size_t kBurst = 32 << 20;

  FreedMemory();
  // Trims when a burst has ended since the last call that did; true when it trimmed. Walks the
  // allocator's arenas: call it off the shards.
  bool check();

 private:
  std::size_t least_;  // free bytes held, least seen since the last trim
};

// Checks every `every` on the blocking pool, for the life of the process.
boost::asio::awaitable<void> ReturnFreedMemory(std::chrono::steady_clock::duration every);

}  // namespace quelt::platform
