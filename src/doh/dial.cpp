/*
 * Turns a "host:port" string into a TCP stream. DialContext rejects a bad address, network name or
 * port before any lookup, then resolves a host name through LookupAddr and connects with
 * net::Dial. Dial and HttpDialer both go through it with the default timeout.
 */
#include "doh/dial.h"

#include "doh/lookup.h"
#include "platform/net/address.h"
#include "platform/net/host_checks.h"

namespace quelt::doh {

namespace asio = boost::asio;
namespace net = platform::net;

asio::awaitable<Result<net::Stream>> DialContext(std::string network, std::string address,
                                                 net::Duration timeout) {
  auto split = net::SplitHostPort(address);
  if (!split) co_return Error::context("dial " + network, split.error());
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return Error("dial " + network + ": unknown network " + network);
  auto port = net::ParsePort(split->second);
  if (!port) co_return Error::context("dial " + network + " " + address, port.error());
  const std::string& host = split->first;

  // A literal IP skips the lookup and goes straight to net::Dial.
  if (!net::ParseIP(host)) {
    // A failed lookup is not reported: the system resolver gets its turn below.
    auto reply = co_await LookupAddr(host);
    if (reply) {
      auto a = reply->A();
      // Takes just the first A record; if connecting to it fails, that error is returned and the
      // system resolver is not asked.
      if (!a.empty()) co_return co_await net::Dial(a.front().Data, *port, timeout);
    }
  }
  co_return co_await net::Dial(host, *port, timeout);
}

asio::awaitable<Result<net::Stream>> Dial(std::string network, std::string address) {
  co_return co_await DialContext(std::move(network), std::move(address));
}

platform::http::Dialer HttpDialer() {
  return [](std::string host, uint16_t port) -> asio::awaitable<Result<net::Stream>> {
    co_return co_await DialContext("tcp", net::JoinHostPort(host, port));
  };
}

}  // namespace quelt::doh
