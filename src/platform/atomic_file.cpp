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

// The file that is really replaced: the target of a symbolic link, else the path itself.
std::filesystem::path resolveTarget(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;
    std::filesystem::path link(std::string(buf, static_cast<std::size_t>(n)));
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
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
  const std::filesystem::path target = resolveTarget(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return PathError("open", path, EISDIR);

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  TempFile tmp(fd, tmpl);
  if (::fchmod(fd, mode) != 0) return PathError("chmod", path, errno);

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
