// A log file that takes whole lines: each line gets the local date and time in front
// ("2006/01/02 15:04:05 ") and a newline at the end, and goes to the file in one write under the
// writer's lock, so lines of concurrent tasks never interleave. A line that would take the file
// past its cap first moves the file to "<name>.1" (replacing the older one) and starts it afresh,
// so the newest lines are always kept and the two files never hold much more than twice the cap.
// The cap is judged by the file's own size, and a file that another process moved is left for
// the new one at the path, so several processes writing one log rotate it once between them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace quelt::trace {

class LineWriter {
 public:
  // Opens `path` for appending, creating it with mode 0644 when missing; `cap` is in bytes. The
  // path must be a regular file of one link, never reached through a symbolic link.
  static Result<std::shared_ptr<LineWriter>> Open(const std::filesystem::path& path,
                                                  std::uint64_t cap);

  LineWriter(int fd, std::filesystem::path path, std::uint64_t cap)
      : fd_(fd), path_(std::move(path)), cap_(cap) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  void Write(std::string_view message);

 private:
  // The size of the file at the path, reopened first when it is no longer ours; -1 when unknown.
  off_t currentSize();
  void rotate(std::size_t lineSize);

  std::mutex mutex_;
  int fd_;
  const std::filesystem::path path_;
  const std::uint64_t cap_;
};

}  // namespace quelt::trace
