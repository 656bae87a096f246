/*
 * Performs the client side of a SOCKS5 CONNECT over a stream that is already open. Dial encodes
 * the request, sends the greeting, checks the chosen method, sends the request and reads the reply
 * in two steps. Its reads and writes go through two helpers that pair the transfer with a
 * watchdog, so a silent peer cannot hold the coroutine forever.
 */
#include "socks/v5/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "platform/format.h"
#include "platform/net/watchdog.h"
#include "socks/v5/messages.h"

namespace quelt::socks::v5 {

using platform::ok;

namespace asio = boost::asio;
using platform::net::Stream;
using Duration = std::chrono::steady_clock::duration;

namespace {

Error timeoutError() {
  return Error("i/o timeout", std::make_error_code(std::errc::timed_out));
}

asio::awaitable<Result<void>> writeBounded(const Stream& conn, const std::vector<std::uint8_t>& b,
                                           Duration timeout) {
  // The watchdog closes the connection: the only way to end a pending write on every stream.
  platform::net::Watchdog closer(conn.get_executor(), timeout, [c = conn]() mutable { c.close(); });
  auto [ec, n] =
      co_await asio::async_write(conn, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  // Checked before `ec`: when the watchdog has closed the connection, the write also ends with an
  // error, and the caller should see the timeout rather than that side effect.
  if (!closer.disarm()) co_return timeoutError();
  if (ec) co_return Error(ec);
  co_return ok();
}

// Reads exactly `into.size()` bytes.
asio::awaitable<Result<void>> readBounded(const Stream& conn, std::span<std::uint8_t> into,
                                          Duration timeout) {
  platform::net::Watchdog closer(conn.get_executor(), timeout, [c = conn]() mutable { c.close(); });
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(into.data(), into.size()),
                                           asio::as_tuple(asio::use_awaitable));
  // As in writeBounded, the timeout takes precedence over the read error that closing the
  // connection causes.
  if (!closer.disarm()) co_return timeoutError();
  if (ec) co_return Error(ec);
  co_return ok();
}

// Picks the address type from the text: an IPv4 or IPv6 literal is sent as raw bytes, anything
// else as a name with its length in front. "a.io" becomes the five bytes 4, 'a', '.', 'i', 'o'.
Result<Connect> connectRequest(std::string_view destination, std::uint16_t port) {
  Connect req;
  req.version = Version;
  req.command = ConnectCommand;
  req.port = port;
  // The substitute is not an IP literal, so it takes the name branch below.
  if (destination.empty()) destination = kNoDestination;
  boost::system::error_code ec;
  // The overload with `ec` reports a host name as an ordinary parse failure instead of throwing.
  auto ip = asio::ip::make_address(std::string(destination), ec);
  if (!ec && ip.is_v4()) {
    req.addressType = ConnectIPv4Type;
    auto b = ip.to_v4().to_bytes();
    req.destination.assign(b.begin(), b.end());
  } else if (!ec) {
    req.addressType = ConnectIPv6Type;
    auto b = ip.to_v6().to_bytes();
    req.destination.assign(b.begin(), b.end());
  } else {
    // The address field's one length byte cannot carry a longer name.
    if (destination.size() > 255) return Error("destination name longer than 255 bytes");
    req.addressType = ConnectDomainType;
    req.destination.push_back(static_cast<std::uint8_t>(destination.size()));
    req.destination.insert(req.destination.end(), destination.begin(), destination.end());
  }
  return req;
}

}  // namespace

// The timeout applies anew to each of the five transfers (two writes, three reads), so with 2
// seconds a slow server can take nearly 10 seconds in total. A failure other than a timeout
// returns without an explicit close of the connection.
asio::awaitable<Result<void>> Dial(Stream conn, std::string_view destination, std::uint16_t port,
                                   Duration timeout) {
  // Built before any traffic, so a name that is too long fails with nothing sent.
  auto req = connectRequest(destination, port);
  if (!req) co_return req.error();

  Hello hello{Version, static_cast<std::uint8_t>(std::size(AuthMethods)),
              std::vector<std::uint8_t>(std::begin(AuthMethods), std::end(AuthMethods))};
  if (auto w = co_await writeBounded(conn, hello.Bytes(), timeout); !w)
    co_return Error::wrap(platform::Sprintf("hello - %s", w.error().text()), w.error());

  std::uint8_t choice[2];
  if (auto r = co_await readBounded(conn, choice, timeout); !r) co_return r.error();
  HelloResp resp;
  if (auto p = resp.Read(choice); !p) co_return p.error();
  // No authentication exchange follows, so only the first offered method is acceptable as the
  // answer.
  if (resp.version != Version || resp.authMethod != AuthMethods[0])
    co_return Error("incompatible hello response from server");

  if (auto w = co_await writeBounded(conn, req->Bytes(), timeout); !w) co_return w.error();

  // Header and first address byte, then the rest that the address type says follows.
  std::vector<std::uint8_t> reply(5);
  if (auto r = co_await readBounded(conn, reply, timeout); !r) co_return r.error();
  // reply[3] is the address type; reply[4] is the name length for a domain and otherwise the first
  // address byte, which TailLength ignores.
  auto tail = TailLength(reply[3], reply[4]);
  if (!tail) co_return tail.error();
  // The tail counts from byte 4, and one byte of it is already here. For IPv4 the tail is 6, so
  // the reply is 10 bytes and 5 remain to be read; for a 9-letter name it is 12, giving 16 bytes
  // with 11 remaining.
  reply.resize(4 + *tail);
  if (auto r = co_await readBounded(conn, std::span(reply).subspan(5), timeout); !r)
    co_return r.error();
  ConnectResp connected;
  if (auto p = connected.Read(reply); !p) co_return p.error();
  if (!connected.IsConnectOK()) co_return Error("CONNECT failure");
  co_return ok();
}

}  // namespace quelt::socks::v5
