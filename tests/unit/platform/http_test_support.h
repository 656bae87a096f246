// Helpers for the HTTP tests: a server on one end of a pipe or on a loopback port, and a raw
// client that writes bytes and reads answers with Beast's own parser.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "platform/http/server.h"
#include "platform/net/pipe.h"

namespace quelt::platform::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple = asio::as_tuple(use_awaitable);
using Response = beast::http::response<beast::http::string_body>;

// Serves `server` on a fresh pipe and gives the client end.
inline net::Stream ConnectPipe(const asio::any_io_executor& ex, std::shared_ptr<Server> server) {
  net::Pipe pipe(ex);
  asio::co_spawn(
      ex, [server, end = pipe.second]() -> awaitable<void> { co_await server->ServeConn(end); },
      asio::detached);
  return pipe.first;
}

inline awaitable<void> Send(net::Stream& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
}

// One response; `head` for the answer to a HEAD request (no body follows).
inline awaitable<Response> ReadResponse(net::Stream& s, beast::flat_buffer& buf,
                                        bool head = false) {
  beast::http::response_parser<beast::http::string_body> p;
  p.body_limit(boost::none);
  if (head) p.skip(true);
  auto [ec, n] = co_await beast::http::async_read(s, buf, p, tuple);
  EXPECT_FALSE(ec) << ec.message();
  co_return p.release();
}

// Everything until the peer closes.
inline awaitable<std::string> ReadToEnd(net::Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    out.append(buf, n);
    if (ec) co_return out;
  }
}

inline std::shared_ptr<Server> NewServer(HandlerFunc fn, ServerOptions opts = {}) {
  return Server::New(MakeHandler(std::move(fn)), std::move(opts));
}

// One request on a fresh connection; the answer parsed (HEAD answers without body).
inline awaitable<Response> RoundTrip(const asio::any_io_executor& ex,
                                     std::shared_ptr<Server> server, std::string request) {
  auto client = ConnectPipe(ex, std::move(server));
  co_await Send(client, request);
  beast::flat_buffer buf;
  auto r = co_await ReadResponse(client, buf, request.starts_with("HEAD "));
  client.close();
  co_return r;
}

inline std::shared_ptr<Server> ServerFor(std::shared_ptr<Handler> h) {
  return Server::New(std::move(h));
}

}  // namespace quelt::platform::http::testing
