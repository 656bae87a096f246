#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/path_error.h"

namespace quelt::platform {
namespace {

// As many links as the kernel follows before it reports a loop.
constexpr int kMaxLinkHops = 40;

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    closeFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int closeFd() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// The file that is really replaced: the target of a symbolic link, else the path itself. A link
// that loops or leads nowhere is refused rather than replaced by a regular file.
Result<std::filesystem::path> found(const std::filesystem::path& p) {
  return Result<std::filesystem::path>(boost::system::in_place_value, p);
}

Result<std::filesystem::path> resolveTarget(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      if (hops > 0) return PathError("open", target, errno);
      return found(target);  // nothing there yet: the file is created
    }
    if (!S_ISLNK(st.st_mode)) return found(target);
    if (hops == kMaxLinkHops) return PathError("open", path, ELOOP);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
    if (n < 0) return PathError("readlink", target, errno);
    std::filesystem::path link(std::string(buf, static_cast<std::size_t>(n)));
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
}

void syncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the data itself is already synced
  ::close(fd);
}

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode) {
  if (path.empty()) return PathError("open", path, ENOENT);
  auto resolved = resolveTarget(path);
  if (!resolved) return resolved.error();
  const std::filesystem::path& target = *resolved;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return PathError("create temporary file in", dir, errno);
  TempFile tmp(fd, tmpl);
  if (::fchmod(fd, mode) != 0) return PathError("chmod", path, errno);
  // The new file takes the place of the old one, so it keeps its owner and group: a save run by
  // root must not take a user's file away from the user.
  struct stat made;
  if (exists && ::fstat(fd, &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0)
    return PathError("chown", path, errno);

  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    if (n == 0) return PathError("write", path, EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  if (tmp.closeFd() != 0) return PathError("close", path, errno);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return PathError("rename", path, errno);
  tmp.release();
  syncFolder(dir);
  return ok();
}

}  // namespace quelt::platform
