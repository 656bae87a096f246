#include "vadrel/encoding/json/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "platform/atomic_file.h"
#include "platform/path_error.h"
#include "vadrel/encoding/json/encode.h"
#include "vadrel/encoding/json/parse.h"

namespace quelt::vadrel::encoding::json {

Result<Json> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::PathError("open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return platform::PathError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(std::move(text));
  auto doc = ParseStream(in);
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
  out.flush();
  if (!out) return Error("write: stream error", std::make_error_code(std::errc::io_error));
  return platform::ok();
}

}  // namespace quelt::vadrel::encoding::json
