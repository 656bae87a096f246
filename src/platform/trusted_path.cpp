#include "platform/trusted_path.h"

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

bool trustedOwner(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

}  // namespace

Result<void> CheckOnlyOwnerCanChange(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Error(ec);
  bool first = true;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return PathError("stat", p, errno);
    if (first && S_ISLNK(st.st_mode)) return changeable(p, "is a symbolic link");
    if (!trustedOwner(st.st_uid))
      return changeable(p, Sprintf("is owned by another user (uid %d)", st.st_uid));
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder nobody else can rename or remove what they do not own.
    if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && !first))
      return changeable(p, "can be changed by other users");
    first = false;
    if (!p.has_relative_path()) return ok();
    p = p.parent_path();
  }
}

namespace {

// Made now: true; there already as a real folder: false.
Result<bool> makeFolder(const std::filesystem::path& path, unsigned mode, struct stat& st) {
  if (::mkdir(path.c_str(), mode) == 0) {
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
  if (*made) return ok();
  if (st.st_uid != ::geteuid())
    return changeable(path, Sprintf("is owned by another user (uid %d)", st.st_uid));
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return ok();
}

Result<void> MakeFolderNoLink(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  auto made = makeFolder(path, mode, st);
  if (!made) return made.error();
  return ok();
}

}  // namespace quelt::platform
