// The local gateway: an HTTP and a TLS listener whose connections are routed by the name they ask
// for (the Host of the first request, the server name of the ClientHello). A name that one of
// this client's rules serves goes through two loopback pools joined by in-memory pipes to that
// rule's resolver, as a flow from the server would; any other name goes out through the tunnel
// server's SOCKS service to port 80 or 443.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "platform/net/tcp_listener.h"
#include "tunnel/conn_pool.h"
#include "tunnel/flow.h"
#include "tunnel/resolver.h"

namespace quelt::resolver {

inline constexpr int kGatewayPipePairs = 5;
inline constexpr std::size_t kGatewayHelloBuffer = 2048;
// A request head beyond this is refused; a client that sends no head within the time-out is
// dropped, so neither holds up the listener.
inline constexpr std::size_t kGatewayMaxHead = 64 * 1024;
inline constexpr std::chrono::seconds kGatewayFirstBytesTimeout{10};

class GatewayResolver final : public tunnel::Resolver,
                              public std::enable_shared_from_this<GatewayResolver> {
 public:
  // Both ports 0: nothing happens. Else the pools are made and the listeners opened on every
  // interface; a listen failure is returned (the caller then releases the gateway).
  Result<void> Init(int httpPort, int tlsPort, std::shared_ptr<tunnel::ConnPool> pool,
                    const boost::asio::any_io_executor& executor);
  Result<void> Release();

  // An internal flow arriving at the resolving pool: handed to the rule registered for it.
  boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                               std::shared_ptr<tunnel::Conn> conn) override;

  // Tests.
  std::uint16_t httpPort() const;
  std::uint16_t tlsPort() const;
  bool hasPools() const;

 private:
  static boost::asio::awaitable<void> serve(std::shared_ptr<GatewayResolver> self,
                                            std::shared_ptr<platform::net::TcpListener> listener,
                                            bool tls);
  static boost::asio::awaitable<void> serveConn(std::shared_ptr<GatewayResolver> self,
                                                platform::net::Stream conn, bool tls);
  boost::asio::awaitable<void> route(const tunnel::Flow& flow, platform::net::Stream client,
                                     std::string name, std::uint16_t port);

  mutable std::mutex mutex_;
  std::shared_ptr<tunnel::ConnPool> listening_;
  std::shared_ptr<tunnel::ConnPool> resolving_;
  std::shared_ptr<tunnel::ConnPool> tunConnPool_;
  std::shared_ptr<platform::net::TcpListener> httpListener_;
  std::shared_ptr<platform::net::TcpListener> tlsListener_;
};

// The first request's head (up to kGatewayMaxHead bytes) as read, with what came after it, and
// the name it asks for. Tests and fuzzing.
struct FirstRequest {
  std::string head;   // the head to replay, Host without its port
  std::string extra;  // bytes read beyond the head
  std::string name;
};
Result<FirstRequest> parseFirstRequest(std::string_view bytes);

}  // namespace quelt::resolver
