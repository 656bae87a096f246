// A TCP listening socket for the engine's own listeners (port maps, the SOCKS listener, the
// gateway). The address is reused, so a port can be listened on again while connections accepted
// earlier still live. Accepted connections are spread over the shards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/net/stream.h"

namespace quelt::platform::net {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Listens on host:port (an empty host means every interface of both families); fails as
  // "listen tcp <address>: <reason>".
  static Result<std::shared_ptr<TcpListener>> Listen(const asio::any_io_executor& executor,
                                                     std::string_view host, int port);
  explicit TcpListener(asio::ip::tcp::acceptor acceptor);

  // The next connection. Passing accept errors (out of descriptors and the like) are waited out
  // with a growing pause; the error returned means the listener was closed.
  asio::awaitable<Result<Stream>> Accept();
  // Safe from any thread; a pending Accept ends.
  void Close();
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return address_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace quelt::platform::net
