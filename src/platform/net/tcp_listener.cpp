/*
 * Opens a listening TCP socket step by step, then hands out its connections as Streams from a
 * coroutine loop. Listen passes the bound acceptor to the constructor, which records the port and
 * address once. Accept and Close share that acceptor: Close posts the closing to its executor, and
 * Accept learns of it from the error code or the closed state. Close needs the listener to be
 * owned by a shared_ptr, as the one Listen returns is.
 */
#include "platform/net/tcp_listener.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/format.h"
#include "platform/net/address.h"
#include "platform/net/tcp_stream.h"
#include "platform/shards.h"

namespace quelt::platform::net {

using asio::ip::tcp;

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const asio::any_io_executor& executor,
                                                         std::string_view host, int port) {
  std::string shown = JoinHostPort(host, std::to_string(port));
  auto fail = [&](std::string_view reason) {
    return Error(Sprintf("listen tcp %s: %s", shown, reason));
  };
  if (port < 0 || port > 65535) return fail("invalid port");
  ErrorCode ec;
  // make_address parses literals only, so a host name such as "localhost" ends as "invalid
  // address". The IPv6 wildcard serves IPv4 too because v6_only is turned off below.
  asio::ip::address address = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                           : asio::ip::make_address(std::string(host), ec);
  if (ec) return fail("invalid address");
  tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported. The options
  // must come before bind to affect it.
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return fail(Sprintf("bind: %s", ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return std::make_shared<TcpListener>(std::move(acceptor));
}

TcpListener::TcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  ErrorCode ec;
  // Asks the socket, not the caller's arguments: with port 0 the system picks the port, and Port()
  // must give the real one.
  auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  address_ = EndpointText(local);
}

asio::awaitable<Result<Stream>> TcpListener::Accept() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(SpreadExecutor(acceptor_.get_executor()),
                                                        asio::as_tuple(asio::use_awaitable));
    // Tested before success, so a connection accepted just as the listener closed is dropped and
    // the closure reported.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor_.is_open())
      co_return Error(Sprintf("accept tcp %s: use of closed network connection", address_), ec);
    if (!ec) co_return MakeTcpStream(std::move(socket));
    // Pauses run 5, 10, 20 and so on to 640, then stay at 1000 ms. A new Accept call starts from
    // zero again.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    asio::steady_timer timer(acceptor_.get_executor(), backoff);
    // Close does not cut this pause short; the next async_accept then fails on the closed acceptor
    // and ends the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The captured shared pointer keeps the listener alive until the posted close has run.
void TcpListener::Close() {
  // The acceptor is not thread-safe: close it on its own executor.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    ErrorCode ignored;
    self->acceptor_.close(ignored);
  });
}

}  // namespace quelt::platform::net
