// A log file that takes whole lines: each line gets the local date and time in front
// ("2006/01/02 15:04:05 ") and a newline at the end, and goes to the file in one write under the
// writer's lock, so lines of concurrent tasks never interleave.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace quelt::trace {

class LineWriter {
 public:
  // Opens `path` for appending, creating it with mode 0644 when missing.
  static Result<std::shared_ptr<LineWriter>> Open(const std::filesystem::path& path);

  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  void Write(std::string_view message);

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace quelt::trace
