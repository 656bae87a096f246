#include "quelt/commands/profile.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quelt/commands/command.h"
#include "quelt/commands/flags.h"

extern char** environ;

namespace quelt::commands {
namespace {

// Set in the relaunched process, so that it does not relaunch again.
constexpr const char* relaunchedVar = "QUELT_HEAP_PROFILED";
constexpr const char* allocatorName = "libtcmalloc.so.4";

std::mutex profileMutex;
bool cpuProfiling = false;
bool heapProfiling = false;
std::FILE* memheap = nullptr;

// gperftools' heap profiler is part of its allocator: looked up at run time, present only when
// that allocator was preloaded.
template <typename F>
F* heapProfilerCall(const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
}

// The allocator ships in the same package, and so in the same folder, as the CPU profiler that
// the executable links.
std::filesystem::path allocatorPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ProfilerStart), &info) == 0 || !info.dli_fname) return {};
  std::filesystem::path lib = std::filesystem::path(info.dli_fname).parent_path() / allocatorName;
  std::error_code ec;
  return std::filesystem::is_regular_file(lib, ec) ? lib : std::filesystem::path{};
}

// The preload serves this process only: children (the update check run, service commands) get
// the environment the user gave.
void forgetPreload() {
  const std::string saved = std::getenv(relaunchedVar);  // "=" and what the user had
  if (saved.size() > 1)
    setenv("LD_PRELOAD", saved.c_str() + 1, 1);
  else
    unsetenv("LD_PRELOAD");
  unsetenv(relaunchedVar);
}

}  // namespace

void relaunchForHeapProfile() {
  if (!profile) return;
  if (std::getenv(relaunchedVar)) {
    forgetPreload();
    return;
  }
  if (heapProfilerCall<void(const char*)>("HeapProfilerStart")) return;  // preloaded already
  const std::filesystem::path lib = allocatorPath();
  if (lib.empty()) return;  // runs on with the CPU profile alone
  const char* userPreload = std::getenv("LD_PRELOAD");
  std::string preload = lib.string();
  std::string saved = std::string("=") + (userPreload ? userPreload : "");
  if (userPreload && *userPreload) preload += std::string(":") + userPreload;
  setenv(relaunchedVar, saved.c_str(), 1);
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // The profile is taken once, at the end: no dumps by allocation volume or in-use growth.
  setenv("HEAP_PROFILE_ALLOCATION_INTERVAL", "0", 1);
  setenv("HEAP_PROFILE_INUSE_INTERVAL", "0", 1);
  std::vector<char*> argv;
  for (const std::string& a : ProgramArgs()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execve("/proc/self/exe", argv.data(), environ);
  // Could not run itself again: go on without the heap profile, as without the profiler.
  unsetenv(relaunchedVar);
  if (userPreload)
    setenv("LD_PRELOAD", saved.c_str() + 1, 1);
  else
    unsetenv("LD_PRELOAD");
}

void startProfile() {
  std::lock_guard lock(profileMutex);
  // Creation failures are ignored: profiling is a diagnostic, never a reason to stop.
  cpuProfiling = ProfilerStart("cpu.profile") != 0;
  memheap = std::fopen("mem.profile", "wb");
  if (auto start = heapProfilerCall<void(const char*)>("HeapProfilerStart")) {
    start("mem.profile");
    heapProfiling = true;
  }
}

void stopProfile() {
  std::lock_guard lock(profileMutex);
  if (cpuProfiling) {
    ProfilerStop();  // flushes and closes the profile
    cpuProfiling = false;
  }
  if (memheap) {
    auto take = heapProfilerCall<char*()>("GetHeapProfile");
    if (char* text = heapProfiling && take ? take() : nullptr) {
      std::fputs(text, memheap);
      std::free(text);
    }
    std::fclose(memheap);
    memheap = nullptr;
  }
  if (heapProfiling) {
    if (auto stop = heapProfilerCall<void()>("HeapProfilerStop")) stop();
    heapProfiling = false;
  }
}

}  // namespace quelt::commands
