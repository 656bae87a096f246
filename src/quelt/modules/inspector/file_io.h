// Blocking file steps of the capture, run on the blocking pool: an owned descriptor, whole writes
// and positioned reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::inspector {

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using SharedFile = std::shared_ptr<FileHandle>;

Result<SharedFile> OpenForReading(const std::string& path);
Result<void> WriteAll(int fd, std::string_view data);
// Up to `size` bytes at `offset`; 0 at the end of the file.
Result<std::size_t> ReadAt(int fd, char* out, std::size_t size, off_t offset);

}  // namespace quelt::inspector
