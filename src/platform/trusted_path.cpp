/*
 * Checks that only trusted accounts can alter a path, and creates files and folders without
 * following a link in the last component. The checks share one walk from the path up to the root,
 * which trusts the effective user, root and at most one further owner. A file newly created by
 * root goes to its folder's owner; the two folder makers differ in how they treat a folder already
 * there.
 */
#include "platform/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/format.h"
#include "platform/path_error.h"

namespace quelt::platform {
namespace {

Error changeable(const std::filesystem::path& path, std::string_view why) {
  return Error(Sprintf("%s %s", path.string(), why),
               std::make_error_code(std::errc::permission_denied));
}

// `also` is one more trusted owner (the owner of a folder we write that owner's files into).
Result<void> checkChain(const std::filesystem::path& path, uid_t also) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Error(ec);
  bool first = true;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return PathError("stat", p, errno);
    // Only the path itself is refused for being a link; lstat has a link higher up judged by its
    // own owner and mode.
    if (first && S_ISLNK(st.st_mode)) return changeable(p, "is a symbolic link");
    if (st.st_uid != ::geteuid() && st.st_uid != 0 && st.st_uid != also)
      return changeable(p, Sprintf("is owned by another user (uid %d)", st.st_uid));
    // A folder of mode 1777 passes as a parent, but not as the path itself, where others could add
    // entries.
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder nobody else can rename or remove what they do not own.
    if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && !first))
      return changeable(p, "can be changed by other users");
    first = false;
    if (!p.has_relative_path()) return ok();
    p = p.parent_path();
  }
}

}  // namespace

Result<void> CheckOnlyOwnerCanChange(const std::filesystem::path& path) {
  return checkChain(path, 0);
}

Result<void> CheckOnlyOwnerCanChange(const std::filesystem::path& path, unsigned alsoTrusted) {
  return checkChain(path, static_cast<uid_t>(alsoTrusted));
}

Result<void> CheckFolderOnlyItsOwnerCanChange(const std::filesystem::path& folder) {
  std::error_code ec;
  // With links resolved first, the walk sees the real folders; the folder's owner then counts as
  // trusted all the way up.
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return PathError("stat", folder, ec.value());
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return PathError("stat", real, errno);
  return checkChain(real, st.st_uid);
}

// Works on the open descriptor, so the owner changes on the file that was opened, whatever its
// path names by now. Without root's rights it does nothing and succeeds.
Result<void> GiveToFolderOwner(int fd, const std::filesystem::path& folder) {
  if (::geteuid() != 0) return ok();
  struct stat dir, file;
  // The parent_path of a bare file name is empty, meaning the current folder.
  const std::filesystem::path f = folder.empty() ? "." : folder;
  if (::stat(f.c_str(), &dir) != 0) return PathError("stat", f, errno);
  if (dir.st_uid == 0) return ok();
  if (::fstat(fd, &file) != 0) return PathError("stat", f, errno);
  if (file.st_uid == dir.st_uid && file.st_gid == dir.st_gid) return ok();
  if (::fchown(fd, dir.st_uid, dir.st_gid) != 0) return PathError("chown", f, errno);
  return ok();
}

Result<int> OpenOrCreateNoLink(const std::filesystem::path& path, int flags, unsigned mode) {
  flags = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW;
  for (int tries = 0; tries < 2; ++tries) {
    // Exclusive creation tells a new file from an existing one: only a new one is given to the
    // folder's owner.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (auto given = GiveToFolderOwner(fd, path.parent_path()); !given) {
        ::close(fd);
        return given.error();
      }
      return fd;
    }
    if (errno != EEXIST) return PathError("open", path, errno);
    fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return PathError("open", path, errno);  // gone again: make it anew
  }
  return PathError("open", path, ENOENT);
}

namespace {

// Made now: true; there already as a real folder: false.
Result<bool> makeFolder(const std::filesystem::path& path, unsigned mode, struct stat& st) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // Under umask 022 a mode of 0770 is created as 0750; this restores it.
    if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);  // the umask
    return true;
  }
  if (errno != EEXIST) return PathError("mkdir", path, errno);
  if (::lstat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return changeable(path, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path, ENOTDIR);
  return false;
}

}  // namespace

Result<void> MakeOwnFolder(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  auto made = makeFolder(path, mode, st);
  if (!made) return made.error();
  // A folder just made leaves st unfilled, so the owner check below must not be reached for it.
  if (*made) return ok();
  if (st.st_uid != ::geteuid())
    return changeable(path, Sprintf("is owned by another user (uid %d)", st.st_uid));
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return ok();
}

// A folder already there keeps its owner and mode, unlike in MakeOwnFolder.
Result<void> MakeFolderNoLink(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  auto made = makeFolder(path, mode, st);
  if (!made) return made.error();
  return ok();
}

}  // namespace quelt::platform
