#include "quelt/modules/trace/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "platform/path_error.h"

namespace quelt::trace {

Result<std::shared_ptr<LineWriter>> LineWriter::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return platform::PathError("open", path, errno);
  return std::make_shared<LineWriter>(fd);
}

LineWriter::~LineWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void LineWriter::Write(std::string_view message) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line += message;
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(mutex_);
  for (std::size_t done = 0; done < line.size();) {
    ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a log line that cannot be written is dropped
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace quelt::trace
