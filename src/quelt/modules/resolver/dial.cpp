/*
 * Provides a random unprivileged port number and opens TCP connections to a "host:port" text. An
 * address that is empty, cannot be split or has an unusable port is refused before any dial
 * starts.
 */
#include "quelt/modules/resolver/dial.h"

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/host_checks.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::resolver {

int randomPort() {
  // The draw runs from 0 to 64511, so the highest result is 1024 + 64511 = 65535.
  return 1024 + static_cast<int>(vadrel::crypto::rand::Num(64512));
}

boost::asio::awaitable<Result<platform::net::Stream>> getConnection(std::string hostport) {
  if (hostport.empty()) co_return Error("invalid host port");
  auto split = platform::net::SplitHostPort(hostport);
  if (!split) co_return split.error();
  auto port = platform::net::ParsePort(split->second);
  if (!port) co_return Error("dial tcp " + hostport + ": unknown port");
  co_return co_await platform::net::Dial(split->first, *port, platform::net::kDialTimeout);
}

}  // namespace quelt::resolver
