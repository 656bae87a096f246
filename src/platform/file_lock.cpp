#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/format.h"
#include "platform/path_error.h"
#include "platform/trusted_path.h"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;

// Close-on-exec: a child must not keep the lock after its parent ends. No link is followed, so a
// link planted at the path cannot make us create or lock a file elsewhere; root makes the file
// its folder owner's, so the user whose configuration it is can still lock it. A lock file that
// another user can write lets that user hold our lock for as long as they like.
Result<int> openLockFile(const fs::path& path) {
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
  // The folder's owner can replace the file anyway: theirs is as good as ours.
  struct stat folder {};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const bool folderOwners = ::stat(dir.c_str(), &folder) == 0 && folder.st_uid == st.st_uid;
  if ((st.st_uid != ::geteuid() && st.st_uid != 0 && !folderOwners) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return Error(Sprintf("lock file %s can be changed by another user (owner uid %d, mode %04o)",
                         path.string(), static_cast<int>(st.st_uid),
                         static_cast<unsigned>(st.st_mode & 07777)),
                 std::make_error_code(std::errc::operation_not_permitted));
  }
  return fd;
}

struct flock byteRange(int byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

// Open-file-description locks: unlike flock they work on byte ranges, unlike classic record locks
// they are not dropped when some other descriptor of the file is closed.
int lockByte(int fd, int byte) {
  struct flock fl = byteRange(byte);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool busy(int err) {
  return err == EAGAIN || err == EACCES;
}

// The process of ours (or any, as root) with a lock on `byte` of the file: the "lock:" lines of
// /proc/<pid>/fdinfo/<fd> read "<n>: OFDLCK ADVISORY WRITE <pid> <maj>:<min>:<ino> <start> <end>".
// Only the inode number is compared: the device numbers there are the file system's own, which
// need not be what stat reports (overlay file systems).
std::optional<long> findOpenFileLockHolder(const struct stat& file, int byte) {
  const std::string ino = ":" + std::to_string(file.st_ino);
  const long self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator procs("/proc", ec), end; !ec && procs != end; procs.increment(ec)) {
    const std::string name = procs->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (pid == self) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fds(procs->path() / "fdinfo", fdEc), fdEnd; !fdEc && fds != fdEnd;
         fds.increment(fdEc)) {
      std::ifstream in(fds->path());
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("lock:", 0) != 0) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
          if (word.size() <= ino.size() || word.compare(word.size() - ino.size(), ino.size(), ino))
            continue;
          std::string first, last;
          words >> first >> last;
          const long long from = std::atoll(first.c_str());
          if (from <= byte && (last == "EOF" || byte <= std::atoll(last.c_str()))) return pid;
          break;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string HolderOf(int fd, int byte) {
  struct flock fl = byteRange(byte);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return {};
  if (fl.l_pid > 0) return Sprintf("process %d", static_cast<long>(fl.l_pid));
  struct stat st;
  if (::fstat(fd, &st) == 0)
    if (auto pid = findOpenFileLockHolder(st, byte)) return Sprintf("process %d", *pid);
  return "another process";
}

Result<FileLock> FileLock::Acquire(const fs::path& path, int byte, std::chrono::milliseconds bound,
                                   const std::function<void(const std::string&)>& waiting) {
  auto fd = openLockFile(path);
  if (!fd) return fd.error();
  FileLock lock(*fd);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool told = false;
  // Polled, not waited for with F_OFD_SETLKW: the wait must end at the bound whatever the holder
  // does, and the caller's thread must never be stuck in the kernel for it.
  for (;;) {
    if (lockByte(*fd, byte) == 0) return lock;
    if (!busy(errno)) return PathError("lock", path, errno);
    if (!told && waiting) {
      std::string holder = HolderOf(*fd, byte);
      waiting(holder.empty() ? "another process" : holder);
      told = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string holder = HolderOf(*fd, byte);
      return Error(Sprintf("lock %s is held by %s; gave up after %d ms", path.string(),
                           holder.empty() ? std::string("another process") : holder,
                           static_cast<long long>(bound.count())),
                   std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& path, int byte) {
  auto fd = openLockFile(path);
  if (!fd) return fd.error();
  FileLock lock(*fd);
  if (lockByte(*fd, byte) == 0) return std::optional<FileLock>(std::move(lock));
  if (busy(errno)) return std::optional<FileLock>();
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
