/*
 * Records HTTP requests in files, lists them in memory and plays them back. Init writes head and
 * body in wire form, SaveRequest lists and publishes the record, Clone rebuilds a request from its
 * file, and Replay sends the file's bytes through the request's listener over an in-process pipe
 * and files the answer. Clone and Replay open RequestFilename, so Init has to succeed first.
 * RequestLock() guards the list and the answers added to its records; file access goes through
 * RunBlocking, outside that lock.
 */
#include "quelt/modules/inspector/capture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "platform/blocking.h"
#include "platform/http/headers.h"
#include "platform/http/sniff.h"
#include "platform/net/pipe.h"
#include "platform/net/remote_addr_stream.h"
#include "quelt/modules/inspector/feed.h"
#include "quelt/modules/inspector/file_io.h"
#include "quelt/modules/inspector/folders.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::inspector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = platform::http;
using platform::RunBlocking;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A body of unknown length is held in memory while it is written; larger ones pass uncaptured.
constexpr std::size_t kUnknownLengthCap = 16 * 1024 * 1024;
// The longest request head Clone reads back (the server caps heads at 64 KiB).
constexpr std::size_t kHeadCap = 128 * 1024;
// The largest replayed answer kept.
constexpr std::size_t kReplayBodyCap = 32 * 1024 * 1024;

// Changes just the ASCII letters, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The caller must hold RequestLock(): this hands out the one shared list itself.
std::vector<std::shared_ptr<HttpRequest>>& captured() {
  static std::vector<std::shared_ptr<HttpRequest>> list;
  return list;
}

// Host and the framing fields are removed from a copy of the header and written anew. The body is
// stored as plain bytes, so a Transfer-Encoding line would describe it wrongly; a 5-byte body gets
// "Content-Length: 5" instead. Length 0 writes no such line, and parseHead reads its absence as 0.
std::string requestHead(const http::Request& r, std::int64_t length) {
  std::string head = r.method + " " + r.RequestURI() + " HTTP/1.1\r\n";
  head += "Host: " + http::CleanHeaderValue(r.host) + "\r\n";
  http::Fields fields = r.header;
  fields.erase(beast::http::field::host);
  fields.erase(beast::http::field::content_length);
  fields.erase(beast::http::field::transfer_encoding);
  http::AppendHeaderLines(head, fields);
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";
  return head;
}

// A body read from a capture file from `offset` on.
class FileBody final : public http::Body {
 public:
  FileBody(SharedFile file, off_t offset, std::int64_t length)
      : file_(std::move(file)), offset_(offset), left_(length) {}

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    // Zero bytes mean the end of the body, as Init's read loops also expect.
    if (left_ <= 0 || buffer.size() == 0) co_return std::size_t{0};
    const std::size_t want = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left_));
    auto n = co_await RunBlocking(
        [&] { return ReadAt(file_->fd(), static_cast<char*>(buffer.data()), want, offset_); });
    if (!n) co_return n.error();
    // The file ended before the promised length. With length 10 and 6 bytes present, the first
    // read can return 6 and the next one fails, so a truncated body is not taken for a complete
    // one.
    if (*n == 0) co_return Error("unexpected EOF");
    offset_ += static_cast<off_t>(*n);
    left_ -= static_cast<std::int64_t>(*n);
    co_return *n;
  }

 private:
  SharedFile file_;
  off_t offset_;
  std::int64_t left_;
};

// Parses the head of a request file as it was written by requestHead.
Result<std::shared_ptr<http::Request>> parseHead(std::string_view head) {
  auto req = std::make_shared<http::Request>();
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target is what lies between the first and the last space. In "GET /a HTTP/1.1" these are
  // at 3 and 6, so it starts at 4 and is 2 long. With a single space both positions are equal and
  // the line is refused.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Error("malformed HTTP request line");
  req->method = std::string(line.substr(0, sp1));
  if (auto t = http::ParseRequestTarget(*req, line.substr(sp1 + 1, sp2 - sp1 - 1)); !t)
    return t.error();
  // Relies on the head containing a line end, since npos + 2 would wrap around. Clone guarantees
  // it by cutting the head just after the blank line.
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("malformed MIME header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = http::TrimBlanks(line.substr(colon + 1));
    // Kept out of the header fields, mirroring requestHead, which writes this line from `host`.
    // Other names go through insert, so repeated fields survive.
    if (http::EqualFold(name, "Host"))
      req->host = std::string(value);
    else
      req->header.insert(name, value);
  }
  const std::string length(req->header[beast::http::field::content_length]);
  req->contentLength = length.empty() ? 0 : std::stoll(length);
  return req;
}

}  // namespace

HttpRequest::HttpRequest(std::string tuple, std::shared_ptr<http::Listener> listener)
    : ID(NewUID()), Tuple(std::move(tuple)), listener(std::move(listener)) {}

std::mutex& RequestLock() {
  static std::mutex m;
  return m;
}

// Reads `r.body` to its end on success, so whoever sends the request on needs a fresh body, such
// as the one Clone provides.
asio::awaitable<Result<void>> HttpRequest::Init(http::Request& r) {
  Method = upper(r.method);
  Path = r.path;
  Host = r.host;
  Created = Time::Now();
  auto made = CreateCaptureFile(
      CaptureFolders().requests + "/" + TupleText(Tuple) + "-" + TimeText(), ".request");
  if (!made) co_return made.error();
  RequestFilename = made->path;
  auto file = std::make_shared<FileHandle>(made->fd);

  if (r.contentLength < 0) {
    // Unknown length: the body is read whole first, so the head can give its length.
    std::string body;
    std::string chunk(kChunk, '\0');
    for (;;) {
      auto n = co_await r.body->Read(asio::buffer(chunk));
      if (!n) co_return n.error();
      if (*n == 0) break;
      body.append(chunk.data(), *n);
      // Puts the bytes already read back in front of the rest, so the request can still pass on
      // whole without a capture. The test follows the append, so the buffer can exceed the cap by
      // up to one chunk.
      if (body.size() > kUnknownLengthCap) {
        r.body = http::PrefixedBody(std::move(body), r.body);
        co_return Error("request body too large to capture");
      }
    }
    const std::string head = requestHead(r, static_cast<std::int64_t>(body.size()));
    auto written = co_await RunBlocking([&] {
      auto w = WriteAll(file->fd(), head);
      return w ? WriteAll(file->fd(), body) : w;
    });
    if (!written) co_return written.error();
  } else {
    // With the length known, the head can go out first and the body follows through a single 64
    // KiB buffer, whatever its size.
    const std::string head = requestHead(r, r.contentLength);
    if (auto w = co_await RunBlocking([&] { return WriteAll(file->fd(), head); }); !w)
      co_return w.error();
    std::string chunk(kChunk, '\0');
    for (;;) {
      auto n = co_await r.body->Read(asio::buffer(chunk));
      if (!n) co_return n.error();
      if (*n == 0) break;
      auto w = co_await RunBlocking(
          [&] { return WriteAll(file->fd(), std::string_view(chunk.data(), *n)); });
      if (!w) co_return w.error();
    }
  }
  co_await RunBlocking([&] { ::fsync(file->fd()); });
  co_return platform::ok();
}

asio::awaitable<Result<std::shared_ptr<http::Request>>> HttpRequest::Clone() const {
  const std::string path = RequestFilename;
  struct Read {
    SharedFile file;
    std::string head;
  };
  auto read = co_await RunBlocking([&]() -> Result<Read> {
    auto file = OpenForReading(path);
    if (!file) return file.error();
    std::string data;
    std::string chunk(4096, '\0');
    while (data.find("\r\n\r\n") == std::string::npos) {
      // Tested before each read, so the data may pass the cap by up to one 4096-byte chunk before
      // the search gives up.
      if (data.size() > kHeadCap) return Error("request head too large");
      auto n = ReadAt((*file)->fd(), chunk.data(), chunk.size(), static_cast<off_t>(data.size()));
      if (!n) return n.error();
      if (*n == 0) return Error("unexpected EOF");
      data.append(chunk.data(), *n);
    }
    // The last read may have run into the body. With a 300-byte head in a larger file, 4096 bytes
    // may arrive and are cut to 300, which is then also the offset where FileBody starts.
    data.resize(data.find("\r\n\r\n") + 4);
    return Read{*file, std::move(data)};
  });
  if (!read) co_return read.error();
  auto req = parseHead(read->head);
  if (!req) co_return req.error();
  (*req)->body = std::make_shared<FileBody>(read->file, static_cast<off_t>(read->head.size()),
                                            (*req)->contentLength);
  co_return *req;
}

// Call it with RequestLock() held once the record is listed, because Replay changes the status and
// the responses under that lock. A record without responses gives null, not an empty array.
Json RecordJson(const HttpRequest& r) {
  Json j = Json::object();
  j["id"] = r.ID.String();
  j["tuple"] = r.Tuple;
  j["requestFilename"] = r.RequestFilename;
  j["method"] = r.Method;
  j["host"] = r.Host;
  j["path"] = r.Path;
  j["created"] = r.Created.Format();
  j["responses"] = r.Responses.empty() ? Json(nullptr) : Json(r.Responses);
  j["statusCode"] = r.StatusCode;
  return j;
}

void SaveRequest(std::shared_ptr<HttpRequest> request) {
  std::lock_guard lock(RequestLock());
  captured().push_back(request);
  // Published under the lock, so the record cannot change while it is turned into JSON.
  // PublishUpdate must not take RequestLock() on this thread: the mutex is not recursive.
  PublishUpdate(RecordJson(*request));
}

// Copies the list but shares the records, so their changing fields still need the lock.
std::vector<std::shared_ptr<HttpRequest>> GetRequests() {
  std::lock_guard lock(RequestLock());
  return captured();
}

// The reference is to the live list; the caller must hold RequestLock() for as long as it uses it.
const std::vector<std::shared_ptr<HttpRequest>>& GetRequestsLocked() {
  return captured();
}

std::shared_ptr<HttpRequest> GetRequestForID(const UID& id) {
  std::lock_guard lock(RequestLock());
  for (const auto& r : captured())
    if (r->ID == id) return r;
  return nullptr;
}

std::optional<HttpResponse> GetResponsesForRequest(const UID& id) {
  std::lock_guard lock(RequestLock());
  for (const auto& r : captured())
    if (r->ID == id) {
      // An unknown ID and a request without answers both give nullopt. Replay appends at the back,
      // so the front is the earliest answer.
      if (r->responses.empty()) return std::nullopt;
      return r->responses.front();
    }
  return std::nullopt;
}

// Empties the list and leaves the capture files on disk. A Replay under way keeps its record
// through its own shared pointer.
void ResetRequests() {
  std::lock_guard lock(RequestLock());
  captured().clear();
}

asio::awaitable<Result<void>> CopyFile(const std::string& path, http::ResponseWriter& w) {
  auto file = co_await RunBlocking([&] { return OpenForReading(path); });
  if (!file) co_return file.error();
  std::string chunk(kChunk, '\0');
  off_t offset = 0;
  for (bool first = true;; first = false) {
    auto n = co_await RunBlocking(
        [&] { return ReadAt((*file)->fd(), chunk.data(), chunk.size(), offset); });
    if (!n) co_return n.error();
    // The type is detected from the first chunk, so the status waits for it. A failed open or
    // first read therefore returns with no status set, while an empty file still gets its 200.
    if (first) {
      w.Header().set(beast::http::field::content_type,
                     http::DetectContentType(std::string_view(chunk.data(), *n)));
      w.WriteHeader(200);
    }
    if (*n == 0) break;
    offset += static_cast<off_t>(*n);
    if (auto wrote = co_await w.Write(std::string_view(chunk.data(), *n)); !wrote)
      co_return wrote.error();
  }
  co_return platform::ok();
}

asio::awaitable<Result<HttpResponse>> Replay(std::shared_ptr<HttpRequest> request) {
  if (!request->listener) co_return Error("no rule to replay through");
  std::string tuple;
  std::string requestFile;
  {
    // Copies what the later steps need, because the mutex must not stay locked across a co_await.
    std::lock_guard lock(RequestLock());
    tuple = request->Tuple;
    requestFile = request->RequestFilename;
  }
  auto file = co_await RunBlocking([&] { return OpenForReading(requestFile); });
  if (!file) co_return file.error();

  auto ex = co_await asio::this_coro::executor;
  platform::net::Pipe pipe(ex);
  // A pipe has no network peer, so the listener is given a loopback address with a random port as
  // the client's.
  const std::string remote = "127.0.0.1:" + std::to_string(1024 + vadrel::crypto::rand::Num(64512));
  if (auto handed = co_await request->listener->AcceptClient(
          platform::net::WithRemoteAddress(pipe.second, remote));
      !handed) {
    // `closer` does not exist yet at this point, so this path closes its end of the pipe itself;
    // the returns further down leave that to the destructor.
    pipe.first.close();
    co_return handed.error();
  }
  platform::net::Stream conn = pipe.first;
  struct Closer {
    platform::net::Stream s;
    ~Closer() { s.close(); }
  } closer{conn};

  // The request file is the request in wire form.
  std::string chunk(kChunk, '\0');
  for (off_t offset = 0;;) {
    auto n = co_await RunBlocking(
        [&] { return ReadAt((*file)->fd(), chunk.data(), chunk.size(), offset); });
    if (!n) co_return n.error();
    if (*n == 0) break;
    offset += static_cast<off_t>(*n);
    auto [ec, written] = co_await asio::async_write(conn, asio::buffer(chunk.data(), *n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
  }

  beast::flat_buffer buffer(4096);
  beast::http::response_parser<beast::http::string_body> parser;
  // An answer with a body above this limit, or a head above the next one, makes the read fail: the
  // replay returns an error and no file or record is made.
  parser.body_limit(kReplayBodyCap);
  parser.header_limit(64 * 1024);
  auto [ec, got] =
      co_await beast::http::async_read(conn, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  auto response = parser.release();
  // Sets the version in the stored status line to HTTP/1.1, whatever the answer carried.
  response.version(11);
  std::ostringstream wire;
  wire << response;

  auto made = co_await RunBlocking([&]() -> Result<std::string> {
    auto f = CreateCaptureFile(
        CaptureFolders().responses + "/" + TupleText(tuple) + "-" + TimeText(), ".response-replay");
    if (!f) return f.error();
    FileHandle owned(f->fd);
    if (auto w = WriteAll(f->fd, wire.str()); !w) return w.error();
    return Result<std::string>(boost::system::in_place_value, f->path);
  });
  if (!made) co_return made.error();

  HttpResponse record;
  record.ID = NewUID();
  record.Tuple = tuple;
  record.ResponseFilename = *made;
  record.Created = Time::Now();
  record.ContentType = std::string(response[beast::http::field::content_type]);
  record.StatusCode = static_cast<int>(response.result_int());
  {
    // Reached after the file is written, so a listed response has its file. Both lists grow under
    // one lock and stay in step: `Responses` holds the file names that RecordJson shows,
    // `responses` the full records.
    std::lock_guard lock(RequestLock());
    request->StatusCode = record.StatusCode;
    request->Responses.push_back(record.ResponseFilename);
    request->responses.push_back(record);
  }
  co_return record;
}

}  // namespace quelt::inspector
