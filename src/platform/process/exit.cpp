/*
 * Ends the process by running the registered hooks, flushing the C++ and C streams and calling
 * _exit. A process-wide flag remembers an earlier failure.
 */
#include "platform/process/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace quelt::platform::process {
namespace {
std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}
std::atomic<bool> failed{false};
}  // namespace

void NoteFailure() {
  failed = true;
}

void AtExit(std::function<void()> hook) {
  std::lock_guard lock(hooksMutex());
  hooks().push_back(std::move(hook));
}

void Exit(int status) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(hooksMutex());
    // Hooks run from a copy once the lock is released, so one that calls AtExit does not deadlock.
    run = hooks();
  }
  for (auto& h : run) h();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status == 0 && failed ? 1 : status);
}

}  // namespace quelt::platform::process
