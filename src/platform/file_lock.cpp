#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_error.h"
#include "platform/trusted_path.h"

namespace quelt::platform {
namespace {

// Close-on-exec: a child must not keep the lock after its parent ends. No link is followed, so a
// link planted at the path cannot make us create or lock a file elsewhere; root makes the file
// its folder owner's, so the user whose configuration it is can still lock it.
Result<int> openLockFile(const std::filesystem::path& path) {
  auto opened = OpenOrCreateNoLink(path, O_RDWR | O_CLOEXEC | O_NONBLOCK, 0600);
  if (!opened) return opened.error();
  const int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(fd);
    return Error(path.string() + ": not a regular file",
                 std::error_code(err, std::generic_category()));
  }
  return fd;
}

// Open-file-description locks: unlike flock they work on byte ranges, unlike classic record locks
// they are not dropped when some other descriptor of the file is closed.
int lockByte(int fd, int byte, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path, int byte) {
  auto fd = openLockFile(path);
  if (!fd) return fd.error();
  FileLock lock(*fd);
  if (lockByte(*fd, byte, true) != 0) return PathError("lock", path, errno);
  return lock;
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::filesystem::path& path, int byte) {
  auto fd = openLockFile(path);
  if (!fd) return fd.error();
  FileLock lock(*fd);
  if (lockByte(*fd, byte, false) == 0) return std::optional<FileLock>(std::move(lock));
  if (errno == EAGAIN || errno == EACCES) return std::optional<FileLock>();
  return PathError("lock", path, errno);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quelt::platform
