/*
 * Maps a configuration path to its lock file and wraps the platform's file lock, keeping its three
 * outcomes apart: error, held elsewhere, and taken.
 */
#include "quelt/modules/process/instance_lock.h"

#include <utility>

#include "quelt/configuration.h"

namespace quelt::process {

std::filesystem::path LockPathFor(const std::filesystem::path& configPath) {
  // Appends to the whole name, so "a.json" gives "a.json.lock"; replace_extension would give
  // "a.lock".
  std::filesystem::path lock = configPath;
  lock += ".lock";
  return lock;
}

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(
    const std::filesystem::path& configPath) {
  auto lock = platform::FileLock::TryAcquire(LockPathFor(configPath), kInstanceLockByte);
  if (!lock) return lock.error();
  if (!*lock) return std::optional<InstanceLock>();
  return std::optional<InstanceLock>(InstanceLock(std::move(**lock)));
}

}  // namespace quelt::process
