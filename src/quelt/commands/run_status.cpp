#include "quelt/commands/run_status.h"

#include <atomic>
#include <iostream>

namespace quelt::commands {
namespace {
std::atomic<bool> failed{false};
}

void printLine(const std::string& text) {
  std::cout << text + "\n" << std::flush;
}

void printError(const std::string& text) {
  failed = true;
  std::cout << text << std::flush;
}

bool runFailed() {
  return failed;
}

}  // namespace quelt::commands
