// An exclusive operating-system lock on "<config path>.lock". Unlike the monitor port it cannot be
// won by two processes that start at the same moment; the system drops it when the process ends.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace quelt::process {

class InstanceLock {
 public:
  // Takes the lock without waiting; none when another holder has it.
  static Result<std::optional<InstanceLock>> TryAcquire(const std::filesystem::path& configPath);

 private:
  explicit InstanceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The lock file that belongs to a configuration file.
std::filesystem::path LockPathFor(const std::filesystem::path& configPath);

}  // namespace quelt::process
