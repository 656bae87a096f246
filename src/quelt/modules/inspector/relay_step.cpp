/*
 * Puts the capture into a rule's request path. Serve first stores the request in a file, which
 * uses up its body, then passes on a clone read from that file together with a CaptureWriter
 * around the real writer. Response bytes go through this writer to an intermediate file and to the
 * client. Its Close turns the intermediate file into the response file shown by the page, deletes
 * it and lists the request. Fields of the shared request record are touched under RequestLock.
 */
#include "quelt/modules/inspector/relay_step.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "platform/blocking.h"
#include "platform/format.h"
#include "platform/http/headers.h"
#include "platform/http/redirect.h"
#include "platform/http/status.h"
#include "quelt/modules/inspector/capture.h"
#include "quelt/modules/inspector/file_io.h"
#include "quelt/modules/inspector/folders.h"

namespace quelt::inspector {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::RunBlocking;

namespace {

// Buffer size of copyBody, so that a large body is never held in memory whole.
constexpr std::size_t kBodyChunk = 64 * 1024;

void printConsole(const std::string& text) {
  std::cout << text << std::flush;
}

// Searches within the value, so "Text/HTML; charset=utf-8" counts as text while "image/svg+xml"
// does not.
bool textType(const std::string& contentType) {
  std::string t = contentType;
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.find("text/") != std::string::npos || t.find("application/json") != std::string::npos ||
         t.find("application/javascript") != std::string::npos;
}

// Captured text shown in the page as HTML: markup is escaped and NUL becomes U+FFFD.
std::string escapeText(std::string_view text) {
  std::string escaped = http::HtmlEscape(text);
  std::string out;
  // A lower bound only: each NUL grows from one byte to three.
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

// The asset's extension from the request path's last element: letters and digits only, so a
// hostile path can neither leave the asset folder nor reach the page's markup.
struct AssetName {
  std::string extension;
  // The path's last element, unchecked; it must pass through escapeText before it reaches markup.
  std::string label;
};

// "/img/logo.png" gives ".png" and "logo.png"; "/download" gives ".bin" and "download.bin";
// "/a.p-g" gives ".bin" but keeps the label "a.p-g".
AssetName assetName(const std::string& path) {
  const std::string last = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = last.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : last.substr(dot);
  bool clean = ext.size() > 1 && ext.size() <= 16;
  for (std::size_t i = 1; clean && i < ext.size(); ++i)
    clean = std::isalnum(static_cast<unsigned char>(ext[i])) != 0;
  if (dot == std::string::npos) return {".bin", last + ".bin"};
  return {clean ? ext : ".bin", last};
}

std::int64_t declaredLength(const http::Fields& header) {
  const std::string text(header[boost::beast::http::field::content_length]);
  // Any 18-digit number fits in 64 bits, so stoll below cannot throw; a missing or malformed
  // length gives -1.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
    return -1;
  return std::stoll(text);
}

// Init must succeed before the first Write, and Close must follow the last one, as only Close
// produces the response file and lists the capture.
class CaptureWriter final : public relay::ResponseWriterCloser {
 public:
  CaptureWriter(relay::WriterPtr inner, std::shared_ptr<HttpRequest> request,
                std::string requestProto, std::string requestPath)
      : inner_(std::move(inner)),
        request_(std::move(request)),
        proto_(std::move(requestProto)),
        path_(std::move(requestPath)) {}

  using ResponseWriterCloser::Write;

  Result<void> Init() {
    const Folders folders = CaptureFolders();
    std::string tuple;
    {
      std::lock_guard lock(RequestLock());
      tuple = request_->Tuple;
    }
    responseStem_ = folders.responses + "/" + TupleText(tuple) + "-" + TimeText();
    auto body = CreateCaptureFile(folders.responses + "/" + TupleText(tuple) + "-" + TimeText(),
                                  ".intermediate");
    if (!body) return body.error();
    bodyPath_ = body->path;
    body_ = std::make_shared<FileHandle>(body->fd);
    tuple_ = tuple;
    return platform::ok();
  }

  http::Fields& Header() override { return inner_->Header(); }
  void WriteHeader(int status) override {
    // The first status is the one recorded.
    if (status_ == 0) status_ = status;
    inner_->WriteHeader(status);
  }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer data) override {
    if (status_ == 0) status_ = 200;  // what the client is sent
    if (body_ && !bodyFailed_) {
      auto wrote = co_await RunBlocking([&] {
        return WriteAll(body_->fd(),
                        std::string_view(static_cast<const char*>(data.data()), data.size()));
      });
      if (!wrote) {
        // Stops copying for the rest of this response, while the client still gets every chunk.
        bodyFailed_ = true;
        printConsole(platform::Sprintf("[inspector]: error %s\n", wrote.error()));
      }
    }
    written_ += static_cast<std::int64_t>(data.size());
    co_return co_await inner_->Write(data);
  }
  asio::awaitable<Result<void>> Flush() override { return inner_->Flush(); }
  void Abort() override { inner_->Abort(); }
  std::int64_t NumWritten() const override { return written_; }
  void Reset() override { written_ = 0; }

  asio::awaitable<Result<void>> Close() override {
    // The client's response is finished before the slower file work begins.
    auto innerClosed = co_await inner_->Close();
    const http::Fields header = inner_->Header();
    const std::string contentType(header[boost::beast::http::field::content_type]);
    auto saved = co_await RunBlocking([&] { return saveResponse(header, contentType); });
    // Runs whether or not saving worked, and only after it, since saveResponse reads the
    // intermediate file.
    if (::unlink(bodyPath_.c_str()) != 0)
      printConsole(
          platform::Sprintf("[inspector]: error removing temporary response body file - %s\n",
                            std::error_code(errno, std::generic_category()).message()));
    body_.reset();
    if (saved) {
      HttpResponse record;
      record.ID = NewUID();
      record.Tuple = tuple_;
      record.ResponseFilename = *saved;
      record.Created = Time::Now();
      record.ContentType = contentType;
      record.StatusCode = status_;
      {
        // Released before SaveRequest, because the event record is built under this same
        // non-recursive mutex.
        std::lock_guard lock(RequestLock());
        request_->StatusCode = status_;
        request_->Responses.push_back(record.ResponseFilename);
        request_->responses.push_back(record);
      }
      SaveRequest(request_);
      co_return innerClosed;
    }
    // A capture that could not be saved is not listed, and its error replaces the result of the
    // inner Close.
    co_return saved.error();
  }

 private:
  // Blocking: writes the response file (head escaped, body in its display form).
  Result<std::string> saveResponse(const http::Fields& header, const std::string& contentType) {
    auto made = CreateCaptureFile(responseStem_, ".response");
    if (!made) return made.error();
    FileHandle out(made->fd);
    // Status 0 means neither WriteHeader nor Write was called; the line then reads like "HTTP/1.1
    // 000 status code 0".
    const std::string reason = status_ == 0 ? "status code 0" : http::StatusLineText(status_);
    std::string head = platform::Sprintf("%s %03d %s\r\n", proto_, status_, reason);
    http::Fields shown = header;
    // Shows the bytes passed through this writer, even where the response declared no length.
    shown.set(boost::beast::http::field::content_length, std::to_string(written_));
    http::AppendHeaderLines(head, shown);
    head += "\r\n";
    if (auto w = WriteAll(out.fd(), escapeText(head)); !w) return w.error();
    // Redirects are kept as the head alone.
    if (status_ >= 300 && status_ <= 399)
      return Result<std::string>(boost::system::in_place_value, made->path);

    if (textType(contentType)) {
      auto copied =
          copyBody([&](std::string_view chunk) { return WriteAll(out.fd(), escapeText(chunk)); });
      if (!copied) return copied.error();
    } else if (declaredLength(header) > 0) {
      const AssetName name = assetName(path_);
      // A new UID names the file, so the request path contributes nothing but the checked
      // extension.
      const std::string asset = NewUID().String() + name.extension;
      auto assetFile = CreateCaptureFile(CaptureFolders().assets + "/" + asset, "");
      if (!assetFile) return assetFile.error();
      FileHandle owned(assetFile->fd);
      auto copied = copyBody([&](std::string_view chunk) { return WriteAll(owned.fd(), chunk); });
      if (!copied) return copied.error();
      // Taken from the created path, which may have gained "-2" if the name was taken.
      const std::string file = std::filesystem::path(assetFile->path).filename().string();
      // The page's script looks for links starting with "/assets/" to append the token, so both
      // must change together.
      const std::string link = platform::Sprintf("\n<a target='_blank' href='/assets/%s'>%s</a>\n",
                                                 escapeText(file), escapeText(name.label));
      if (auto w = WriteAll(out.fd(), link); !w) return w.error();
    }
    return Result<std::string>(boost::system::in_place_value, made->path);
  }

  // Feeds the intermediate file to `sink` from offset 0 and stops at the first error; 150,000
  // bytes arrive as 65,536, 65,536 and 18,928 when each read fills the buffer.
  template <class Sink>
  Result<void> copyBody(Sink sink) {
    if (!body_) return platform::ok();
    std::string chunk(kBodyChunk, '\0');
    for (off_t offset = 0;;) {
      auto n = ReadAt(body_->fd(), chunk.data(), chunk.size(), offset);
      if (!n) return n.error();
      if (*n == 0) return platform::ok();
      offset += static_cast<off_t>(*n);
      if (auto w = sink(std::string_view(chunk.data(), *n)); !w) return w.error();
    }
  }

  relay::WriterPtr inner_;
  std::shared_ptr<HttpRequest> request_;
  std::string proto_;
  std::string path_;
  std::string tuple_;
  std::string responseStem_;
  std::string bodyPath_;
  SharedFile body_;
  bool bodyFailed_ = false;
  int status_ = 0;
  std::int64_t written_ = 0;
};

}  // namespace

// Each failure hands back the original writer and request with ResponseError; the capturing pair
// is returned only when everything is set up.
asio::awaitable<relay::Served> Relay::Serve(std::shared_ptr<relay::Session> session,
                                            relay::WriterPtr writer, relay::RequestPtr request) {
  auto captured = std::make_shared<HttpRequest>(session ? session->Tuple : "", listener_);
  if (auto init = co_await captured->Init(*request); !init)
    co_return relay::Served{relay::ResponseError, writer, request};
  auto clone = co_await captured->Clone();
  if (!clone) co_return relay::Served{relay::ResponseError, writer, request};
  (*clone)->context = request->context;
  auto capture = std::make_shared<CaptureWriter>(writer, captured, request->proto, request->path);
  if (auto init = capture->Init(); !init) {
    printConsole(platform::Sprintf("[inspector] initializing writer %s\n", init.error()));
    co_return relay::Served{relay::ResponseError, writer, request};
  }
  co_return relay::Served{relay::ResponseContinue, capture, *clone};
}

}  // namespace quelt::inspector
