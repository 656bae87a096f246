#include "platform/net/spare_blocks.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quelt::platform::net {
namespace {

// Enough for the streams of one shard that swing at once; at most a few MiB held per thread.
constexpr std::size_t kKept = 8;

struct Kept {
  std::array<Block, kKept> blocks;  // oldest first
  std::size_t count = 0;
  ~Kept() { gone = true; }
  // Set once the thread's blocks are destroyed: streams that other thread-local state destroys
  // after that (queued completions own them) let their blocks go for good.
  static inline thread_local bool gone = false;
};

thread_local Kept kept;

}  // namespace

Block TakeBlock(std::size_t size) {
  if (Kept::gone) return Block(size);
  for (std::size_t i = kept.count; i-- > 0;) {
    if (kept.blocks[i].size() != size) continue;
    Block b = std::move(kept.blocks[i]);
    std::move(kept.blocks.begin() + i + 1, kept.blocks.begin() + kept.count,
              kept.blocks.begin() + i);
    --kept.count;
    return b;
  }
  return Block(size);
}

void KeepBlock(Block block) {
  if (block.size() == 0 || Kept::gone) return;
  if (kept.count == kKept) {
    std::move(kept.blocks.begin() + 1, kept.blocks.end(), kept.blocks.begin());
    --kept.count;
  }
  kept.blocks[kept.count++] = std::move(block);
}

}  // namespace quelt::platform::net
