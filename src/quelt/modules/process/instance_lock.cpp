#include "quelt/modules/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/format.h"

namespace quelt::process {

std::filesystem::path LockPathFor(const std::filesystem::path& configPath) {
  std::filesystem::path lock = configPath;
  lock += ".lock";
  return lock;
}

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(
    const std::filesystem::path& configPath) {
  std::filesystem::path path = LockPathFor(configPath);
  // Close-on-exec: a child started by the tunnel must not keep the lock after the tunnel ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::error_code code(errno, std::generic_category());
    return Error(platform::Sprintf("open %s: %s", path, code.message()), code);
  }
  InstanceLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<InstanceLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
  std::error_code code(errno, std::generic_category());
  return Error(platform::Sprintf("lock %s: %s", path, code.message()), code);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quelt::process
