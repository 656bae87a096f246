#include "quelt/modules/trace/line_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/path_error.h"
#include "platform/trusted_path.h"

namespace quelt::trace {
namespace {

// Whoever can place a link at the path must not make us append to a file elsewhere: no symbolic
// link is followed, and a file with a second name (a hard link) is not ours to write either.
Result<int> openForAppend(const std::filesystem::path& path) {
  auto fd = platform::OpenOrCreateNoLink(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (!fd) return fd.error();
  struct stat st;
  std::string refused;
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = ": not a regular file";
  } else if (st.st_nlink != 1) {
    refused = ": file has other links";
  } else if (::fcntl(*fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
    refused = ": " + platform::ErrnoText(errno);
  }
  if (refused.empty()) return *fd;
  ::close(*fd);
  return platform::Error("open " + path.string() + refused,
                         std::make_error_code(std::errc::permission_denied));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<std::shared_ptr<LineWriter>> LineWriter::Open(const std::filesystem::path& path,
                                                     std::uint64_t cap) {
  auto fd = openForAppend(path);
  if (!fd) return fd.error();
  return std::make_shared<LineWriter>(*fd, path, cap);
}

LineWriter::~LineWriter() {
  if (fd_ >= 0) ::close(fd_);
}

off_t LineWriter::currentSize() {
  struct stat open, at;
  if (::fstat(fd_, &open) != 0) return -1;
  if (::lstat(path_.c_str(), &at) == 0 && sameFile(open, at)) return open.st_size;
  // Another writer moved the file (or it was removed): the lines go to the one at the path now.
  // When that cannot be opened, they keep going to the old one rather than being lost.
  auto fd = openForAppend(path_);
  if (!fd) return -1;
  ::close(fd_);
  fd_ = *fd;
  return ::fstat(fd_, &open) == 0 ? open.st_size : -1;
}

// Only the writer that holds the file's lock and still finds it at the path moves it, so two
// processes that both see it full move it once. One that finds the lock taken writes its line to
// the file as it is, which is about to become "<name>.1" and keeps it. rename() swaps "<name>.1"
// in one step (never following a link there), so a reader always finds a whole older file.
void LineWriter::rotate(std::size_t lineSize) {
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
  struct stat open, at;
  const bool full = ::fstat(fd_, &open) == 0 && ::lstat(path_.c_str(), &at) == 0 &&
                    sameFile(open, at) && open.st_size > 0 &&
                    static_cast<std::uint64_t>(open.st_size) + lineSize > cap_;
  std::filesystem::path older = path_;
  older += ".1";
  const bool moved = full && ::rename(path_.c_str(), older.c_str()) == 0;
  ::flock(fd_, LOCK_UN);
  if (moved) (void)currentSize();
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
  const off_t size = currentSize();
  if (size > 0 && static_cast<std::uint64_t>(size) + line.size() > cap_) rotate(line.size());
  for (std::size_t done = 0; done < line.size();) {
    ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a log line that cannot be written is dropped
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace quelt::trace
