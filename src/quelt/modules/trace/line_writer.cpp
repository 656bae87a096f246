#include "quelt/modules/trace/line_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/path_error.h"

namespace quelt::trace {
namespace {

int openForAppend(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

Result<std::shared_ptr<LineWriter>> LineWriter::Open(const std::filesystem::path& path,
                                                     std::uint64_t cap) {
  int fd = openForAppend(path);
  if (fd < 0) return platform::PathError("open", path, errno);
  struct stat st {};
  ::fstat(fd, &st);
  return std::make_shared<LineWriter>(fd, path, static_cast<std::uint64_t>(st.st_size), cap);
}

LineWriter::~LineWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// rename() swaps "<name>.1" in one step, so a reader always finds a whole older file. When the
// move or the fresh file fails, lines keep going to the current file rather than being lost.
void LineWriter::rotate() {
  std::filesystem::path older = path_;
  older += ".1";
  if (::rename(path_.c_str(), older.c_str()) != 0) return;
  int fd = openForAppend(path_);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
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
  if (size_ > 0 && size_ + line.size() > cap_) rotate();
  for (std::size_t done = 0; done < line.size();) {
    ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a log line that cannot be written is dropped
    done += static_cast<std::size_t>(w);
    size_ += static_cast<std::uint64_t>(w);
  }
}

}  // namespace quelt::trace
