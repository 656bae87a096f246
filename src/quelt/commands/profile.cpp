#include "quelt/commands/profile.h"

#include <gperftools/profiler.h>
#include <malloc.h>

#include <cstdio>
#include <mutex>

namespace quelt::commands {
namespace {

std::mutex profileMutex;
bool cpuProfiling = false;
std::FILE* memheap = nullptr;

}  // namespace

void startProfile() {
  std::lock_guard lock(profileMutex);
  // Creation failures are ignored: profiling is a diagnostic, never a reason to stop.
  cpuProfiling = ProfilerStart("cpu.profile") != 0;
  memheap = std::fopen("mem.profile", "wb");
}

void stopProfile() {
  std::lock_guard lock(profileMutex);
  if (cpuProfiling) {
    ProfilerStop();  // flushes and closes the profile
    cpuProfiling = false;
  }
  if (memheap) {
    malloc_info(0, memheap);
    std::fclose(memheap);
    memheap = nullptr;
  }
}

}  // namespace quelt::commands
