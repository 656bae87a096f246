// Exclusive locks on single bytes of a lock file. Each byte is a lock of its own, so one file can
// hold several (a tunnel's single-instance lock and the edit lock of its configuration); the locks
// belong to the open file, so two holders in one process exclude each other too, and the system
// drops them when the holder ends.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace quelt::platform {

class FileLock {
 public:
  // Waits for byte `byte` of `path` (created 0600, never through a link; it must be a regular
  // file).
  static Result<FileLock> Acquire(const std::filesystem::path& path, int byte);
  // Takes it without waiting; none when another holder has it.
  static Result<std::optional<FileLock>> TryAcquire(const std::filesystem::path& path, int byte);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quelt::platform
