/*
 * Finds the addresses of the server host: the port is split off, then Await waits for a coroutine
 * that asks the system resolver. An empty host or a failed lookup leaves both fields at their
 * defaults.
 */
#include "quelt/commands/server_addresses.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/address.h"
#include "quelt/commands/await.h"

namespace quelt::commands {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<ServerAddresses> lookup(std::string host) {
  ServerAddresses out;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return out;
  for (const auto& entry : results) {
    auto address = entry.endpoint().address();
    // An IPv4 address in its mapped IPv6 form is unwrapped first, so that it lands in the v4
    // field.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    (address.is_v4() ? out.v4 : out.v6) = address.to_string();
  }
  co_return out;
}

}  // namespace

ServerAddresses lookupServerAddresses(const std::string& serverHost) {
  std::string host = serverHost;
  // If the text cannot be split into host and port, all of it is taken as the host.
  if (auto split = platform::net::SplitHostPort(serverHost)) host = split->first;
  if (host.empty()) return {};
  return Await(lookup(host));
}

}  // namespace quelt::commands
