#include "platform/freed_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace quelt::platform {
namespace {

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A burst of many small blocks on a thread of its own (an arena of its own, as a shard's), all
// freed but one in 64: the survivors keep the heap's top, so glibc keeps the freed pages too.
std::vector<std::unique_ptr<char[]>> burst(std::size_t bytes) {
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread([&] {
    constexpr std::size_t block = 1000;
    std::vector<std::unique_ptr<char[]>> all(bytes / block);
    for (auto& p : all) {
      p = std::make_unique<char[]>(block);
      p[0] = 1;  // resident
    }
    for (std::size_t i = 0; i < all.size(); i += 64) kept.push_back(std::move(all[i]));
  }).join();
  return kept;
}

TEST(FreedMemory, GivesABurstsFreedMemoryBackOnceAndOnlyThen) {
  FreedMemory freed;
  EXPECT_FALSE(freed.check()) << "no burst yet";
  auto kept = burst(128 << 20);
  const std::size_t before = residentBytes();
  EXPECT_TRUE(freed.check());
  const std::size_t after = residentBytes();
  EXPECT_GT(before, after + (64 << 20))
      << "resident " << (before >> 20) << " MiB, then " << (after >> 20) << " MiB";
  EXPECT_FALSE(freed.check()) << "trimmed pages still count as free: no second trim";
}

}  // namespace
}  // namespace quelt::platform
