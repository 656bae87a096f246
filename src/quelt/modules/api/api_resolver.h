// The management API: an in-process HTTP server that the tunnel's server reaches only through
// the API's own flow, never through a socket. Each flow opened with that key is one HTTP/1.1
// connection to the server; the endpoints act on the running tunnel through its TunManager.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/net/watchdog.h"
#include "quelt/modules/api/tun_manager.h"
#include "tunnel/flow.h"
#include "tunnel/resolver.h"

namespace quelt::api {

inline constexpr std::string_view apiFlowHost = "quelt-client-management-api";
inline constexpr std::int64_t apiFlowPort = -80;

// An API connection whose read or write waits longer than this is closed.
inline constexpr platform::net::Duration kStallTimeout = std::chrono::minutes(5);

class APIResolver final : public tunnel::Resolver,
                          public platform::http::Handler,
                          public std::enable_shared_from_this<APIResolver> {
 public:
  APIResolver(const boost::asio::any_io_executor& executor, std::weak_ptr<TunManager> tunManager,
              platform::net::Duration stallTimeout);
  ~APIResolver() override;

  // The key the run loop registers this resolver under.
  const tunnel::Flow& Flow() const { return flow_; }

  // Joins an inbound API flow to the server; a flow with another id is closed.
  boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                               std::shared_ptr<tunnel::Conn> conn) override;

  // The answer for every path that no route names.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                         platform::http::Request& r) override;

  // Stops the server and its open connections; later flows are closed. Dropping the resolver
  // (as releasing the session's tunnel does) closes it too.
  void Close();

  // The session's tunnel; null once the session has let it go.
  std::shared_ptr<TunManager> tunManager() const { return tunManager_.lock(); }

  // Endpoints, routed by path (routes.cpp).
  boost::asio::awaitable<void> ping(platform::http::ResponseWriter& w, platform::http::Request& r);
  boost::asio::awaitable<void> info(platform::http::ResponseWriter& w, platform::http::Request& r);
  boost::asio::awaitable<void> getConfig(platform::http::ResponseWriter& w,
                                         platform::http::Request& r);
  boost::asio::awaitable<void> checkHealth(platform::http::ResponseWriter& w,
                                           platform::http::Request& r);
  boost::asio::awaitable<void> listPorts(platform::http::ResponseWriter& w,
                                         platform::http::Request& r);
  boost::asio::awaitable<void> allocatePort(platform::http::ResponseWriter& w,
                                            platform::http::Request& r);
  boost::asio::awaitable<void> releasePort(platform::http::ResponseWriter& w,
                                           platform::http::Request& r);
  boost::asio::awaitable<void> updateSoftware(platform::http::ResponseWriter& w,
                                              platform::http::Request& r);
  boost::asio::awaitable<void> revertSoftwareUpdate(platform::http::ResponseWriter& w,
                                                    platform::http::Request& r);
  boost::asio::awaitable<void> createTrafficRule(platform::http::ResponseWriter& w,
                                                 platform::http::Request& r);
  boost::asio::awaitable<void> updateTrafficRule(platform::http::ResponseWriter& w,
                                                 platform::http::Request& r);
  boost::asio::awaitable<void> deleteTrafficRule(platform::http::ResponseWriter& w,
                                                 platform::http::Request& r);

 private:
  friend std::shared_ptr<APIResolver> NewAPIResolver(const boost::asio::any_io_executor&,
                                                     const std::shared_ptr<TunManager>&,
                                                     platform::net::Duration);
  tunnel::Flow flow_;
  std::shared_ptr<platform::http::Listener> listener_;
  std::shared_ptr<platform::http::Server> server_;
  // Weak: the session's tunnel holds this resolver in its flow table.
  std::weak_ptr<TunManager> tunManager_;
  platform::net::Duration stallTimeout_;
};

// How long after a reply that asks for a restart the process ends (tests shorten it).
std::chrono::steady_clock::duration& restartDelay();

// Builds the resolver and starts the server's accept loop in a task of its own.
std::shared_ptr<APIResolver> NewAPIResolver(const boost::asio::any_io_executor& executor,
                                            const std::shared_ptr<TunManager>& tunManager,
                                            platform::net::Duration stallTimeout = kStallTimeout);

}  // namespace quelt::api
