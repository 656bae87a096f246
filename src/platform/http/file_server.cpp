/*
 * Serves files and directory listings from one root folder. OpenInRoot turns a request name into
 * an open File, after checking that what was opened lies below the root, and reports failures as
 * kinds that answerOpenError maps to statuses. ServeOpened first settles the URL's form by
 * redirects, then swaps a directory for its index page if there is one, and ends in a listing, a
 * 304 or ServeContent. A File owns its descriptor and its descriptor slot until it is destroyed.
 */
#include "platform/http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/http/redirect.h"

namespace quelt::platform::http {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIndexPage = "/index.html";

OpenError openError(int err, const std::string& what) {
  Error e(what + ": " + std::generic_category().message(err),
          std::error_code(err, std::generic_category()));
  // A path through a non-directory, a link loop and an overlong name count as absent, so the
  // client gets a 404 and not a server error.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
    return {OpenFailure::NotFound, e};
  if (err == EACCES || err == EPERM) return {OpenFailure::Forbidden, e};
  // Running out of descriptors is a passing state, so it is kept apart and answered with 503.
  if (err == EMFILE || err == ENFILE) return {OpenFailure::Busy, e};
  return {OpenFailure::Other, e};
}

// "/a/b/" gives "b". "/" and the empty string both give "/", so the result is never empty.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string base(slash == std::string_view::npos ? p : p.substr(slash + 1));
  return base.empty() ? "/" : base;
}

// A redirect relative to the request path, keeping the query.
boost::asio::awaitable<void> localRedirect(ResponseWriter& w, const Request& r,
                                           std::string newPath) {
  if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
  w.Header().set(boost::beast::http::field::location, CleanHeaderValue(newPath));
  w.WriteHeader(301);
  co_return;
}

bool below(const fs::path& real, const fs::path& base) {
  // For base "/srv/www", "/srv/www/a" gives "a" and passes, while "/srv/www2" gives "../www2" and
  // fails, which a plain string prefix test would let through. The base itself gives "." and
  // passes.
  auto rel = real.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether the open file lies below the root: a link inside the folder may point anywhere, and
// only what resolves inside it is served. The kernel names the file the descriptor refers to.
bool insideRoot(int fd, const fs::path& root, const fs::path& full) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // Without a readable /proc the path is resolved by name instead. If that fails too, the file
  // counts as outside.
  if (ec) real = fs::canonical(full, ec);
  if (ec) return false;
  // A root that was its own canonical form needs no resolving again for a file below it: a real
  // path has no links in it, so one that starts with the root's components is below whatever the
  // root names now. Any other answer is worked out afresh (a root changed since).
  thread_local fs::path canonicalRoot;
  if (root == canonicalRoot && below(real, root)) return true;
  fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  if (base == root) canonicalRoot = base;
  return below(real, base);
}

boost::asio::awaitable<void> answerOpenError(ResponseWriter& w, const OpenError& e) {
  switch (e.kind) {
    case OpenFailure::NotFound:
      co_await WriteError(w, "404 page not found", 404);
      break;
    case OpenFailure::Forbidden:
      co_await WriteError(w, "403 Forbidden", 403);
      break;
    case OpenFailure::Busy:
      co_await WriteError(w, "503 Service Unavailable", 503);
      break;
    case OpenFailure::Other:
      co_await WriteError(w, "500 Internal Server Error", 500);
      break;
  }
}

// A link for a listed name: escaped as a URL path, "./" in front when a colon would read as a
// scheme.
std::string listingHref(const std::string& name) {
  std::string href = EscapePath(name);
  auto colon = name.find(':');
  // find gives npos, the largest value, when there is no slash, so "a:b" passes the test. In
  // "a:b/" the colon at 1 comes before the slash at 3, and the link gets its "./" too.
  if (colon != std::string::npos && name.find('/') > colon) href = "./" + href;
  return href;
}

boost::asio::awaitable<void> dirList(ResponseWriter& w, const File& dir) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  // The directory is read to the end before anything is sent, so an error halfway can still be
  // answered with a 500.
  for (fs::directory_iterator it(dir.FullPath(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // A link is listed without a slash even when it leads to a directory; following it then gets
    // the redirect that adds the slash.
    bool isDir = !it->is_symlink(typeError) && it->is_directory(typeError);
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  if (ec) {
    co_await WriteError(w, "Error reading directory", 500);
    co_return;
  }
  std::sort(entries.begin(), entries.end());
  w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    out += "<a href=\"" + listingHref(shown) + "\">" + HtmlEscape(shown) + "</a>\n";
    // Long listings go out in pieces of about 16 KiB, which bounds the text held in memory. A
    // failed write ends the listing.
    if (out.size() >= 16 * 1024) {
      if (!co_await w.Write(out)) co_return;
      out.clear();
    }
  }
  out += "</pre>\n";
  co_await w.Write(out);
}

bool modifiedSinceFalse(const Request& r, SysSeconds modTime) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  auto ims = r.header[boost::beast::http::field::if_modified_since];
  if (ims.empty()) return false;
  auto t = ParseHttpTime(ims);
  // An unreadable date counts as no condition. Equal times mean unchanged, as Last-Modified hands
  // out this very value.
  return t && modTime <= *t;
}

}  // namespace

File::File(int fd, std::string name, bool dir, std::int64_t size, SysSeconds modTime,
           fs::path fullPath, net::DescriptorSlot slot)
    : fd_(fd),
      name_(std::move(name)),
      dir_(dir),
      size_(size),
      modTime_(modTime),
      fullPath_(std::move(fullPath)),
      slot_(std::move(slot)) {}

File::~File() {
  // The destructor body runs before the members are destroyed, so the descriptor is closed before
  // slot_ goes.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::ReadAt(char* out, std::size_t len, std::int64_t offset) const {
  std::size_t got = 0;
  while (got < len) {
    // pread takes its own offset and leaves the descriptor's position alone, so reads of one File
    // do not disturb each other.
    ssize_t n = ::pread(fd_, out + got, len - got, static_cast<off_t>(offset + std::int64_t(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + fullPath_.string() + ": " + std::generic_category().message(errno),
                   std::error_code(errno, std::generic_category()));
    }
    // The end of the file stops the loop, so a result smaller than len is not an error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

OpenResult OpenInRoot(const fs::path& root, std::string_view name) {
  // open() takes a C string and would stop at the NUL: "a.txt\0.png" would open "a.txt".
  if (name.find('\0') != std::string_view::npos)
    return OpenError{OpenFailure::NotFound, Error("open: invalid name")};
  std::string clean = CleanPath("/" + std::string(name));
  fs::path full = root;
  // The leading slash must go, because appending an absolute path replaces the left side:
  // "/srv/www" with "/a.txt" would become "/a.txt".
  if (clean != "/") full /= clean.substr(1);
  // The slot is taken before open(), so a refusal uses up no descriptor. On the error returns
  // below it is released with the local variable.
  auto slot = net::TakeDescriptorSlot();
  if (!slot) return OpenError{OpenFailure::Busy, Error("open " + full.string() + ": too busy")};
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return openError(errno, "open " + full.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return openError(err, "stat " + full.string());
  }
  // A file outside the root gets the same kind as a missing one, so the answer does not show that
  // it exists.
  if (!insideRoot(fd, root, full)) {
    ::close(fd);
    return OpenError{OpenFailure::NotFound,
                     Error("open " + full.string() + ": outside the folder")};
  }
  // Fractions of a second are dropped because HTTP dates have none. A time of 5.3 s would be later
  // than the 5 s the client sends back, and the file would never count as unchanged.
  auto mtime = SysSeconds(std::chrono::seconds(st.st_mtim.tv_sec));
  return std::make_unique<File>(fd, baseName(clean), S_ISDIR(st.st_mode),
                                static_cast<std::int64_t>(st.st_size), mtime, full,
                                std::move(slot));
}

boost::asio::awaitable<void> FileServer::ServeHTTP(ResponseWriter& w, Request& r) {
  co_await ServeOpened(w, r, nullptr);
}

boost::asio::awaitable<void> FileServer::ServeOpened(ResponseWriter& w, Request& r,
                                                     std::unique_ptr<File> f) {
  std::string upath = r.path;
  if (upath.empty() || upath.front() != '/') upath = "/" + upath;
  std::string name = CleanPath(upath);
  // The redirect tests look at r.path itself and not at the cleaned name, since the trailing slash
  // is what they are about.
  const std::string& url = r.path;

  // "/docs/index.html" is sent to "/docs/", whether or not the file exists. This cannot loop,
  // because the index page is opened further down by name and not through another request.
  if (url.ends_with(kIndexPage)) {
    co_await localRedirect(w, r, "./");
    co_return;
  }
  // A caller that has already opened the file passes it in; ServeHTTP passes null and the file is
  // opened here.
  if (!f) {
    auto opened = OpenInRoot(root_, name);
    if (!opened) {
      co_await answerOpenError(w, opened.error());
      co_return;
    }
    f = std::move(*opened);
  }
  if (f->IsDir()) {
    // Relative links in a page resolve from the last slash: at "/docs" a link to "a.txt" would
    // lead to "/a.txt", so the client is sent to "/docs/" first.
    if (url.empty() || url.back() != '/') {
      co_await localRedirect(w, r, baseName(url) + "/");
      co_return;
    }
  } else if (!url.empty() && url.back() == '/') {
    // From "/a.txt/" the target "../a.txt" resolves to "/a.txt".
    co_await localRedirect(w, r, "../" + baseName(url));
    co_return;
  }
  if (f->IsDir()) {
    // Removing the trailing slashes first makes "/" give "/index.html" and not "//index.html".
    std::string indexName = name;
    while (!indexName.empty() && indexName.back() == '/') indexName.pop_back();
    indexName += kIndexPage;
    // A missing index page, or a directory of that name, leaves f as it was, and the listing
    // follows.
    if (auto index = OpenInRoot(root_, indexName); index && !(*index)->IsDir())
      f = std::move(*index);
  }
  if (f->IsDir()) {
    if (modifiedSinceFalse(r, f->ModTime())) {
      // A 304 has no body, so headers set earlier that describe one are removed.
      w.Header().erase(boost::beast::http::field::content_type);
      w.Header().erase(boost::beast::http::field::content_length);
      w.WriteHeader(304);
      co_return;
    }
    w.Header().set(boost::beast::http::field::last_modified, FormatHttpTime(f->ModTime()));
    co_await dirList(w, *f);
    co_return;
  }
  // f may be the index page by now, so Name() is "index.html" even though the request named the
  // folder. f lives in this coroutine's frame and stays open until the content is served.
  co_await ServeContent(w, r, f->Name(), *f);
}

}  // namespace quelt::platform::http
