// A scripted HTTP server on loopback for client tests: each accepted connection (plain or TLS)
// runs the test's handler, which reads requests and writes whatever bytes the case needs.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/stream.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_stream.h"

namespace quelt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;
using platform::net::Stream;

using Request = beasthttp::request<beasthttp::string_body>;

// One request, or none when the peer closed or sent garbage.
inline asio::awaitable<std::optional<Request>> ReadRequest(Stream& s, beast::flat_buffer& buf) {
  // Bytes read beyond this request stay in `buf`, so a handler that reads several requests from
  // one connection must pass the same buffer each time.
  Request req;
  auto [ec, n] = co_await beasthttp::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  co_return req;
}

// `data` is taken by value so that the coroutine's frame owns the bytes while the write is
// suspended. A failed write gives false, not an exception.
inline asio::awaitable<bool> WriteAll(Stream& s, std::string data) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Each extra header must bring its own line end: Reply(200, "hi", "A: b\r\n") gives a
// Content-Length of 2, then the header, the blank line and the body.
inline std::string Reply(int status, std::string body, std::string extraHeaders = {}) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

// The state is shared with the accept loop and each connection's task, so those still running when
// the server is destroyed keep valid state.
class TestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(Stream, int index)>;

  TestServer(asio::any_io_executor ex, Handler handler, platform::net::TlsContext tls = nullptr)
      : state_(std::make_shared<State>(ex, std::move(handler), std::move(tls))) {
    asio::co_spawn(ex, acceptLoop(state_), asio::detached);
  }
  ~TestServer() { stop(); }

  // The system picks the port when the constructor binds to port 0. Ask before stop(), since a
  // closed acceptor has no local endpoint and this would throw.
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  int connections() const { return state_->count; }
  void stop() {
    boost::system::error_code ignored;
    // Makes the pending accept fail, which ends the loop; connections already accepted run on.
    state_->acceptor.close(ignored);
  }

 private:
  struct State {
    State(asio::any_io_executor ex, Handler h, platform::net::TlsContext t)
        : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}),
          handler(std::move(h)),
          tls(std::move(t)) {}
    asio::ip::tcp::acceptor acceptor;
    Handler handler;
    platform::net::TlsContext tls;
    std::atomic<int> count{0};
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> st, asio::ip::tcp::socket socket,
                                     int index) {
    Stream s;
    if (st->tls) {
      auto tls = co_await platform::net::TlsServer(std::move(socket), st->tls);
      // A failed handshake drops the connection without calling the handler, though it has already
      // been counted.
      if (!tls) co_return;
      s = *tls;
    } else {
      s = platform::net::MakeTcpStream(std::move(socket));
    }
    co_await st->handler(s, index);
    s.close();
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Indexes run from 0 in order of acceptance, so a handler can script the first connection
      // differently from the second.
      const int index = st->count++;
      // Each connection gets its own task, so a handler that waits does not hold up the next
      // accept.
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(socket), index),
                     asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace quelt::testing
