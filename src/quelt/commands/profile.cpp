#include "quelt/commands/profile.h"

#include <fstream>
#include <mutex>
#include <optional>

namespace quelt::commands {
namespace {

std::mutex profileMutex;
std::optional<std::ofstream> cpuprofile;
std::optional<std::ofstream> memheap;

}  // namespace

void startProfile() {
  std::lock_guard lock(profileMutex);
  // Creation failures are ignored: profiling is a diagnostic, never a reason to stop.
  cpuprofile.emplace("cpu.profile", std::ios::binary | std::ios::trunc);
  memheap.emplace("mem.profile", std::ios::binary | std::ios::trunc);
}

void stopProfile() {
  std::lock_guard lock(profileMutex);
  cpuprofile.reset();
  memheap.reset();
}

}  // namespace quelt::commands
