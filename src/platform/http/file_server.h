// Static files from a folder, as the usual standard-library file server answers them: folder
// listings, index.html for a folder, redirects to the canonical folder and file paths,
// "404 page not found", byte ranges, conditional requests and content types. Request paths are
// cleaned before they touch the file system, so no path leaves the folder. Files are read in
// chunks, so one request never holds an engine thread for long.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/handler.h"
#include "platform/http/http_time.h"
#include "platform/net/descriptors.h"

namespace quelt::platform::http {

// An open file or folder below a root.
class File {
 public:
  File(int fd, std::string name, bool dir, std::int64_t size, SysSeconds modTime,
       std::filesystem::path fullPath, net::DescriptorSlot slot = {});
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Name() const { return name_; }  // last path element
  bool IsDir() const { return dir_; }
  std::int64_t Size() const { return size_; }
  SysSeconds ModTime() const { return modTime_; }
  const std::filesystem::path& FullPath() const { return fullPath_; }
  // Reads up to `len` bytes at `offset`; fewer only at the end.
  Result<std::size_t> ReadAt(char* out, std::size_t len, std::int64_t offset) const;

 private:
  int fd_;
  std::string name_;
  bool dir_;
  std::int64_t size_;
  SysSeconds modTime_;
  std::filesystem::path fullPath_;
  net::DescriptorSlot slot_;  // the budget's share for fd_
};

// Busy: the descriptors that traffic may take are all in use.
enum class OpenFailure { NotFound, Forbidden, Busy, Other };

struct OpenError {
  OpenFailure kind;
  Error error;
};

// Opens the slash-separated `name` below `root` after cleaning it as an absolute path, so ".."
// cannot climb above the root. A name holding NUL is not found.
using OpenResult = boost::system::result<std::unique_ptr<File>, OpenError>;
OpenResult OpenInRoot(const std::filesystem::path& root, std::string_view name);

// Answers with the file's contents: Last-Modified, conditional requests, byte ranges and the
// content type from `name`'s extension, else from the first 512 bytes.
boost::asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r,
                                          std::string_view name, const File& file);

// The content type for a file name's extension, empty when unknown.
std::string TypeByExtension(std::string_view name);

class FileServer final : public Handler {
 public:
  explicit FileServer(std::filesystem::path root) : root_(std::move(root)) {}
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;
  // The same, with the file of the request's path already open (OpenInRoot of the same root and
  // path), or null to open it here.
  boost::asio::awaitable<void> ServeOpened(ResponseWriter& w, Request& r, std::unique_ptr<File> f);

 private:
  std::filesystem::path root_;
};

}  // namespace quelt::platform::http
