/*
 * Moves JSON documents between Json values and files or streams. For reading, the file is opened
 * and checked through its descriptor, then the parser pulls bytes from a stream buffer on top of
 * it. A failed read or an exceeded cap reaches the parser only as end of input, so the buffer
 * remembers the cause and it is asked for before the parse result. For writing, the whole text is
 * built in memory first and handed over in one piece.
 */
#include "vadrel/encoding/json/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

#include "platform/atomic_file.h"
#include "platform/format.h"
#include "platform/path_error.h"
#include "vadrel/encoding/json/encode.h"
#include "vadrel/encoding/json/parse.h"

namespace quelt::vadrel::encoding::json {

namespace {

// Larger files are refused unread.
constexpr std::uint64_t kMaxFileSize = 16u << 20;

// Feeds the parser straight from the descriptor, a buffer at a time, so reading stops at the
// first byte that is not JSON and never holds more than the cap allows.
class FdBuf : public std::streambuf {
 public:
  FdBuf(int fd, std::uint64_t cap) : fd_(fd), left_(cap) {}
  int readError() const { return readError_; }
  bool overCap() const { return overCap_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError_ = errno;
        return traits_type::eof();
      }
      if (n == 0) return traits_type::eof();
      // A file of exactly the cap passes: left_ is then 0 and the next read returns 0. One byte
      // more gives n = 1 > 0 and ends the input.
      if (static_cast<std::uint64_t>(n) > left_) {  // the file grew past the cap while read
        overCap_ = true;
        return traits_type::eof();
      }
      left_ -= static_cast<std::uint64_t>(n);
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  std::uint64_t left_;
  int readError_ = 0;
  bool overCap_ = false;
  char buf_[65536];
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

Error tooLarge(const std::filesystem::path& path) {
  return Error(platform::Sprintf("read %s: file too large (the limit is %d MiB)", path.string(),
                                 kMaxFileSize >> 20),
               std::make_error_code(std::errc::file_too_large));
}

}  // namespace

Result<Json> ReadFile(const std::filesystem::path& path) {
  // Non-blocking only for the open itself, so a FIFO at the path cannot hang the command.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform::PathError("open", path, errno);
  // Set up only after a successful open, so each return below closes a valid descriptor.
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::PathError("stat", path, errno);
  // A directory opens read-only without error, so it is turned away here with the error that
  // reading it would give.
  if (S_ISDIR(st.st_mode)) return platform::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return Error("read " + path.string() + ": not a regular file",
                 std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return tooLarge(path);
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  FdBuf buf(fd, kMaxFileSize);
  std::istream in(&buf);
  auto doc = ParseSecretStream(in);
  // These two come before doc: the parser may have seen just a truncated text, and its error would
  // hide the real cause.
  if (buf.readError()) return platform::PathError("read", path, buf.readError());
  if (buf.overCap()) return tooLarge(path);
  if (!doc) return Error::context(path.string(), doc.error());
  return doc;
}

Result<void> WriteFile(const std::filesystem::path& path, const Json& doc, bool pretty) {
  std::string text = pretty ? MarshalIndent(doc, "", "\t") : Marshal(doc);
  text += '\n';
  return platform::WriteFileAtomic(path, text, 0600);
}

Result<void> WriteStream(std::ostream& out, const Json& doc) {
  std::string text = Marshal(doc);
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the test, so a failure to pass on buffered bytes is reported too.
  out.flush();
  if (!out) return Error("write: stream error", std::make_error_code(std::errc::io_error));
  return platform::ok();
}

}  // namespace quelt::vadrel::encoding::json
