/*
 * Opens a TCP connection under one time limit that spans lookup and connect. When the limit
 * passes, the watchdog's callback cancels the resolver and closes the socket, which ends the
 * pending await; disarm() then tells a timeout from an ordinary failure. Dial only wraps the
 * socket from DialSocket in a Stream and hands its errors on unchanged.
 */
#include "platform/net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/address.h"
#include "platform/net/tcp_stream.h"

namespace quelt::platform::net {
namespace {

// Takes off one pair of brackets. The result views the caller's characters; DialSocket copies it
// into its own string.
std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> DialSocket(std::string hostText, std::uint16_t port,
                                                          Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string host(unbracket(hostText));
  // Joined from the bare host, so "::1" and "[::1]" with port 80 both show as "[::1]:80" in
  // errors.
  std::string target = JoinHostPort(host, port);
  auto fail = [&](std::string reason, ErrorCode code) {
    return Error::context("dial tcp " + target, Error(std::move(reason), code));
  };

  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  // Declared after the resolver and the socket, so it is destroyed before the objects its callback
  // refers to.
  Watchdog watchdog(ex, timeout, [&resolver, &socket] {
    resolver.cancel();
    ErrorCode ignored;
    socket.close(ignored);
  });

  asio::ip::tcp::resolver::results_type endpoints;
  ErrorCode ec;
  ErrorCode parseError;
  // A parse failure only means that the host is a name, so it is kept apart from ec and never
  // reported.
  auto literal = asio::ip::make_address(host, parseError);
  if (!parseError) {
    endpoints = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(literal, port), host, std::to_string(port));
  } else {
    std::tie(ec, endpoints) = co_await resolver.async_resolve(host, std::to_string(port),
                                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!watchdog.disarm()) co_return fail("i/o timeout", ErrorCode(asio::error::timed_out));
      co_return Error::context("dial tcp " + target,
                               Error("lookup " + host + ": " + ec.message(), ec));
    }
  }
  auto [connectError, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  // Tested before connectError and even after a successful connect: once the watchdog has fired,
  // its callback closes the socket, so the result cannot be used.
  if (!watchdog.disarm()) co_return fail("i/o timeout", ErrorCode(asio::error::timed_out));
  if (connectError) co_return fail("connect: " + connectError.message(), connectError);
  co_return std::move(socket);
}

asio::awaitable<Result<Stream>> Dial(std::string host, std::uint16_t port, Duration timeout) {
  auto socket = co_await DialSocket(std::move(host), port, timeout);
  if (!socket) co_return socket.error();
  co_return MakeTcpStream(std::move(*socket));
}

}  // namespace quelt::platform::net
