// Exclusive locks on single bytes of a lock file. Each byte is a lock of its own, so one file can
// hold several (a tunnel's single-instance lock and the edit lock of its configuration); the locks
// belong to the open file, so two holders in one process exclude each other too, and the system
// drops them when the holder ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"

namespace quelt::platform {

class FileLock {
 public:
  // Waits at most `bound` for byte `byte` of `path` (created 0600, never through a link; it must
  // be a regular file that only the running user or root can change). While it waits, `waiting`
  // is told once who holds the byte (HolderOf). Past the bound the error names the lock and its
  // holder, with the code resource_unavailable_try_again.
  static Result<FileLock> Acquire(const std::filesystem::path& path, int byte,
                                  std::chrono::milliseconds bound,
                                  const std::function<void(const std::string&)>& waiting = {});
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

// Who holds byte `byte` of the open lock file `fd`: "process <pid>" when the system tells (a
// record lock names its process; an open-file lock is looked up among the processes we may
// inspect), else "another process"; empty when nobody holds it.
std::string HolderOf(int fd, int byte);

}  // namespace quelt::platform
