/*
 * Answers requests from files below the web root. Serve opens the path once and passes the result
 * to the overload that answers, so a caller that has already opened it, as ReverseProxy does, need
 * not do so again. An opened path goes to the platform's file server; otherwise the answer is the
 * default document, sent by writeContents, or whatever the platform's server gives for the path.
 */
#include "quelt/modules/relay/file_server.h"

#include <vector>

#include "platform/http/sniff.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::relay {
namespace {

constexpr std::size_t kChunk = 32 * 1024;

// The whole file with status 200, its type detected from its first bytes.
boost::asio::awaitable<void> writeContents(platform::http::ResponseWriter& w,
                                           const platform::http::File& file) {
  std::vector<char> buf(kChunk);
  std::int64_t offset = 0;
  // The status waits for the first read, so a failure there can still become 500; a later one just
  // ends the body. With full reads, a file of 40000 bytes goes out as 32768 and 7232, then a read
  // of 0 ends the loop. An empty file gets 200 and no body.
  for (bool first = true;; first = false) {
    auto n = file.ReadAt(buf.data(), buf.size(), offset);
    if (!n) {
      trace::Error(n.error().text());
      if (first) w.WriteHeader(500);
      co_return;
    }
    if (first) {
      auto& h = w.Header();
      // A type that is already set is kept.
      if (h.find(boost::beast::http::field::content_type) == h.end())
        h.set(boost::beast::http::field::content_type,
              platform::http::DetectContentType(
                  std::string_view(buf.data(), std::min(*n, platform::http::kSniffLen))));
      w.WriteHeader(200);
    }
    if (*n == 0) co_return;
    if (!co_await w.Write(boost::asio::buffer(buf.data(), *n))) co_return;
    offset += static_cast<std::int64_t>(*n);
  }
}

}  // namespace

// Each member is built from the one before it, webRootDir_ from webRootPath_ and fs_ from
// webRootDir_, so their order in the class matters.
FileServer::FileServer(std::string webRootPath, std::string defaultDoc)
    : webRootPath_(std::move(webRootPath)),
      defaultDoc_(std::move(defaultDoc)),
      webRootDir_(webRootPath_),
      fs_(webRootDir_) {}

bool FileServer::Exists(std::string_view path) const {
  // The opened result is dropped at once, so the answer holds only for this moment.
  return Open(path).has_value();
}

platform::http::OpenResult FileServer::Open(std::string_view path) const {
  return platform::http::OpenInRoot(webRootDir_, path);
}

boost::asio::awaitable<Served> FileServer::Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                                 RequestPtr request) {
  auto opened = Open(request->path);
  co_return co_await Serve(std::move(session), std::move(writer), std::move(request),
                           std::move(opened));
}

boost::asio::awaitable<Served> FileServer::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                 RequestPtr request,
                                                 platform::http::OpenResult opened) {
  auto& r = *request;
  trace::Infof("[file-server] request for resource '%s'", r.path);
  if (opened) {
    co_await fs_.ServeOpened(*writer, r, std::move(*opened));
    co_return Served{ResponseSent, writer, request};
  }
  trace::Error(opened.error().error.text());
  // Out of descriptors is no missing page: the error document would not open either.
  if (defaultDoc_.empty() || opened.error().kind == platform::http::OpenFailure::Busy) {
    co_await fs_.ServeHTTP(*writer, r);
    co_return Served{ResponseSent, writer, request};
  }
  trace::Warnf("loading error document %s in place original request %s", defaultDoc_, r.path);
  auto doc = platform::http::OpenInRoot(webRootDir_, defaultDoc_);
  // Opening a folder succeeds too, but writeContents needs a file's bytes, so a folder is turned
  // into an error here.
  if (doc && (*doc)->IsDir()) {
    doc = platform::http::OpenError{platform::http::OpenFailure::Other,
                                    Error("read " + defaultDoc_ + ": is a directory")};
  }
  if (!doc) {
    trace::Error(doc.error().error.text());
    co_await fs_.ServeHTTP(*writer, r);
  } else {
    co_await writeContents(*writer, **doc);
  }
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
