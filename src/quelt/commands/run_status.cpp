/*
 * Sends the run's console lines through one mutex and one stopping flag. stopRun sets the flag and
 * writes the closing line under that mutex, after which write drops what still arrives.
 */
#include "quelt/commands/run_status.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace quelt::commands {
namespace {
std::atomic<bool> failed{false};
std::atomic<bool> stopping{false};
// Orders the run's lines against the shutdown line: none is written after it.
std::mutex consoleMutex;

void write(const std::string& text) {
  std::lock_guard lock(consoleMutex);
  if (stopping) return;
  std::cout << text << std::flush;
}
}  // namespace

void printLine(const std::string& text) {
  write(text + "\n");
}

void printText(const std::string& text) {
  write(text);
}

void printError(const std::string& text) {
  // Set apart from the writing, so a failure counts even when its line is dropped.
  failed = true;
  write(text);
}

bool runFailed() {
  return failed;
}

bool stopRun(const std::string& line) {
  std::lock_guard lock(consoleMutex);
  if (stopping.exchange(true)) return false;
  // Not sent through write, which would lock the same mutex again and drop the line, as stopping
  // is already set.
  std::cout << line + "\n" << std::flush;
  return true;
}

bool runStopping() {
  return stopping;
}

}  // namespace quelt::commands
