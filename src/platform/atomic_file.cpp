#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

std::string temporaryPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

void syncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the data itself is already synced
  ::close(fd);
}

// The new contents of `path`, written and synced beside it under a temporary name; nothing is
// replaced until commit.
struct Staged {
  std::filesystem::path path;
  std::unique_ptr<TempFile> tmp;
};

Result<Staged> stage(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  if (path.empty()) return PathError("open", path, ENOENT);
  const std::filesystem::path& target = path;
  struct stat st;
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) return PathError("open", path, ELOOP);
  if (exists && S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / (temporaryPrefix(target) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    // The temporary file is ours to hide: the failure names the file asked for, and a missing
    // folder as what it is.
    const int err = errno;
    if (err == ENOENT)
      return Error("create " + path.string() + ": folder " + dir.string() + " does not exist",
                   std::error_code(err, std::generic_category()));
    return PathError("create", path, err);
  }
  auto tmp = std::make_unique<TempFile>(fd, tmpl);
  if (::fchmod(fd, mode) != 0) return PathError("chmod", path, errno);
  // The new file takes the place of the old one, so it keeps its owner and group where that
  // owner owns the folder too (their own configuration): a save run by root must not take a
  // user's file away from the user. Anywhere else the file becomes ours: a file of some other
  // user in a folder they do not own could have been planted to be handed what we write.
  struct stat made, folder;
  const bool keepOwner = exists && ::stat(dir.c_str(), &folder) == 0 &&
                         folder.st_uid == st.st_uid &&
                         (::geteuid() == 0 || st.st_uid == ::geteuid());
  if (keepOwner && ::fstat(fd, &made) == 0 &&
      (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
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
  if (tmp->closeFd() != 0) return PathError("close", path, errno);
  return Staged{path, std::move(tmp)};
}

Result<void> commit(Staged& staged) {
  if (::rename(staged.tmp->path().c_str(), staged.path.c_str()) != 0)
    return PathError("rename", staged.path, errno);
  staged.tmp->release();
  std::filesystem::path dir = staged.path.parent_path();
  syncFolder(dir.empty() ? std::filesystem::path(".") : dir);
  return ok();
}

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode) {
  auto staged = stage(path, data, mode);
  if (!staged) return staged.error();
  return commit(*staged);
}

Result<void> WriteFilesAtomic(std::span<const FileContent> files, std::size_t* failed) {
  // Every new file is written and synced before the first rename, so a full disk or an
  // unwritable folder fails here with nothing replaced.
  std::vector<Staged> staged;
  staged.reserve(files.size());
  for (const auto& f : files) {
    auto s = stage(f.path, f.data, f.mode);
    if (!s) {
      if (failed) *failed = staged.size();
      return s.error();
    }
    staged.push_back(std::move(*s));
  }
  // A rename that fails after others succeeded puts those back, last first (as a store of
  // several keys does): what each file held before, or no file where there was none.
  std::vector<std::optional<std::string>> before;
  for (const auto& f : files) {
    std::ifstream in(f.path, std::ios::binary);
    if (!in) {
      before.emplace_back();
      continue;
    }
    before.emplace_back(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto r = commit(staged[i]);
    if (r) continue;
    for (std::size_t j = i; j-- > 0;) {
      if (before[j]) {
        (void)WriteFileAtomic(files[j].path, *before[j], files[j].mode);
      } else {
        ::unlink(files[j].path.c_str());
      }
    }
    if (failed) *failed = i;
    return r;
  }
  return ok();
}

void RemoveStaleTemporaries(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = temporaryPrefix(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkostemp's six characters follow the prefix; anything else is not ours.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

}  // namespace quelt::platform
