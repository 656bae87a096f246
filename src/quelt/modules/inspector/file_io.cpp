/*
 * Blocking file helpers that retry calls interrupted by a signal and turn other failures into an
 * Error carrying the errno code.
 */
#include "quelt/modules/inspector/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quelt::inspector {
namespace {

Error sysError(const std::string& what) {
  // Saved first, because building the message may itself change errno.
  const int code = errno;
  return Error(what + ": " + std::generic_category().message(code),
               std::error_code(code, std::generic_category()));
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SharedFile> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path);
  return std::make_shared<FileHandle>(fd);
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write");
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::ok();
}

// pread leaves the descriptor's own position alone, so a file still positioned for writing can be
// read from 0.
Result<std::size_t> ReadAt(int fd, char* out, std::size_t size, off_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, out, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sysError("read");
  }
}

}  // namespace quelt::inspector
