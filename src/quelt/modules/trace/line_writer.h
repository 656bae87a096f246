// A log file that takes whole lines: each line gets the local date and time in front
// ("2006/01/02 15:04:05 ") and a newline at the end, and goes to the file in one write under the
// writer's lock, so lines of concurrent tasks never interleave. A line that would take the file
// past its cap first moves the file to "<name>.1" (replacing the older one) and starts it afresh,
// so the newest lines are always kept and the two files never hold much more than twice the cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace quelt::trace {

class LineWriter {
 public:
  // Opens `path` for appending, creating it with mode 0644 when missing; `cap` is in bytes.
  static Result<std::shared_ptr<LineWriter>> Open(const std::filesystem::path& path,
                                                  std::uint64_t cap);

  LineWriter(int fd, std::filesystem::path path, std::uint64_t size, std::uint64_t cap)
      : fd_(fd), path_(std::move(path)), size_(size), cap_(cap) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  void Write(std::string_view message);

 private:
  void rotate();

  std::mutex mutex_;
  int fd_;
  const std::filesystem::path path_;
  std::uint64_t size_;
  const std::uint64_t cap_;
};

}  // namespace quelt::trace
