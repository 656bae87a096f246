#include "quelt/modules/resolver/request_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <mutex>

#include "platform/http/headers.h"
#include "platform/http/prefixed_stream.h"
#include "platform/net/pipe.h"
#include "tunnel/task.h"
#include "vadrel/log/log.h"

namespace quelt::resolver {

using platform::ok;
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
namespace http = platform::http;
using net::Stream;

// Reads the pipe that carries the replayed request until it ends, then the live connection.
class requestConn final : public net::StreamImpl, public std::enable_shared_from_this<requestConn> {
 public:
  requestConn(Stream reqOut, Stream conn) : reqOut_(std::move(reqOut)), conn_(std::move(conn)) {}

  asio::any_io_executor executor() const override { return conn_.get_executor(); }

  void asyncReadSome(const net::MutableBuffers& buffers, net::IoHandler handler) override {
    Stream replay;
    {
      std::lock_guard lock(mutex_);
      replay = reqOut_;
    }
    if (!replay) {
      conn_.impl()->asyncReadSome(buffers, std::move(handler));
      return;
    }
    replay.impl()->asyncReadSome(
        buffers, [self = shared_from_this(), replay, buffers, handler = std::move(handler)](
                     net::ErrorCode ec, std::size_t n) mutable {
          if (!ec) return std::move(handler)(ec, n);
          // The end of the replay is no error: the live connection follows.
          replay.close();
          {
            std::lock_guard lock(self->mutex_);
            self->reqOut_ = Stream();
          }
          if (n > 0) return std::move(handler)(net::ErrorCode(), n);
          self->conn_.impl()->asyncReadSome(buffers, std::move(handler));
        });
  }
  void asyncWriteSome(const net::ConstBuffers& buffers, net::IoHandler handler) override {
    conn_.impl()->asyncWriteSome(buffers, std::move(handler));
  }
  void close() override { conn_.close(); }
  std::string localAddress() const override { return conn_.localAddress(); }
  std::string remoteAddress() const override { return conn_.remoteAddress(); }
  SSL* tlsHandle() const override { return conn_.tlsHandle(); }

 private:
  std::mutex mutex_;  // reqOut_ is forgotten by the reading side only, but read from handlers
  Stream reqOut_;
  Stream conn_;
};

asio::awaitable<Result<void>> writeChunk(Stream out, std::string_view data, bool chunked) {
  std::string framed;
  if (chunked) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    framed.assign(size, n);
    framed += data;
    framed += "\r\n";
    data = framed;
  }
  auto [ec, n] = co_await asio::async_write(out, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec);
  co_return ok();
}

asio::awaitable<Result<void>> writeRequest(Stream out, std::shared_ptr<http::Request> request) {
  const bool chunked = request->contentLength < 0;
  auto head = co_await writeChunk(out, requestHead(*request), false);
  if (!head) co_return head;
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    auto n = co_await request->body->Read(asio::buffer(buffer));
    if (!n) co_return n.error();
    if (*n == 0) break;
    auto sent = co_await writeChunk(out, std::string_view(buffer.data(), *n), chunked);
    if (!sent) co_return sent;
  }
  if (chunked) co_return co_await writeChunk(out, "0\r\n\r\n", false);
  co_return ok();
}

asio::awaitable<void> replay(Stream reqIn, Stream reqOut, std::shared_ptr<http::Request> request) {
  vadrel::log::Info({"creating new hub connection"});
  auto written = co_await writeRequest(reqIn, std::move(request));
  if (written)
    vadrel::log::Info({"finished writing request"});
  else
    vadrel::log::Error(
        {"message", written.error().text(), "note", "writing wildcard request to pipe(in) failed"});
  reqIn.close();
  reqOut.close();
}

}  // namespace

std::string requestHead(const http::Request& request) {
  std::string head = request.method + " " + request.RequestURI() + " HTTP/1.1\r\n";
  head += "Host: " + http::CleanHeaderValue(request.host) + "\r\n";
  http::Fields rest;
  for (const auto& field : request.header) {
    auto name = field.name_string();
    if (http::EqualFold(name, "Host") || http::EqualFold(name, "Content-Length") ||
        http::EqualFold(name, "Transfer-Encoding"))
      continue;
    rest.insert(name, field.value());
  }
  http::AppendHeaderLines(head, rest);
  if (request.contentLength < 0)
    head += "Transfer-Encoding: chunked\r\n";
  else if (request.contentLength > 0)
    head += "Content-Length: " + std::to_string(request.contentLength) + "\r\n";
  head += "\r\n";
  return head;
}

Result<Stream> newRequestConn(Stream conn, std::shared_ptr<http::Request> request) {
  if (!conn || !request) return Error("invalid request connection");
  net::Pipe pipe(conn.get_executor());
  asio::co_spawn(conn.get_executor(), replay(pipe.first, pipe.second, std::move(request)),
                 tunnel::LogTaskEnd("request replay"));
  return Stream::make<requestConn>(pipe.second, std::move(conn));
}

Stream newRequestConnWithBytes(Stream conn, std::string consumed) {
  return http::WithPrefix(std::move(consumed), std::move(conn));
}

}  // namespace quelt::resolver
