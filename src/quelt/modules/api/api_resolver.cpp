/*
 * Serves HTTP to the far side of a tunnel without opening a socket. NewAPIResolver joins a router,
 * a server and an in-process listener and starts the accept loop; after that, Resolve turns a
 * matching flow into a pipe, hands one end to the listener as a new client and relays the other
 * end to the flow's connection. The accept loop shares ownership of server and listener, so Close
 * has to stop both.
 */
#include "quelt/modules/api/api_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/net/pipe.h"
#include "quelt/modules/api/routes.h"
#include "quelt/modules/api/stall_timeout.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/conn.h"
#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::api {
namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// The loop holds the server and the listener, not the resolver: dropping the resolver stops it.
asio::awaitable<void> serve(std::shared_ptr<http::Server> server,
                            std::shared_ptr<http::Listener> listener) {
  (void)co_await server->Serve(*listener);
}

}  // namespace

APIResolver::APIResolver(const asio::any_io_executor& executor,
                         std::weak_ptr<TunManager> tunManager, platform::net::Duration stallTimeout)
    : flow_{.UID = {},
            .Proto = 0,
            .Protocol = "tcp",
            .DestHost = std::string(apiFlowHost),
            .SrcPort = apiFlowPort},
      listener_(std::make_shared<http::Listener>(executor)),
      tunManager_(std::move(tunManager)),
      stallTimeout_(stallTimeout) {}

// The server is set here and not in the constructor, because its router needs a shared_ptr to the
// resolver, which does not exist until construction is over.
std::shared_ptr<APIResolver> NewAPIResolver(const asio::any_io_executor& executor,
                                            const std::shared_ptr<TunManager>& tunManager,
                                            platform::net::Duration stallTimeout) {
  auto api = std::make_shared<APIResolver>(executor, tunManager, stallTimeout);
  http::ServerOptions options;
  options.idleTimeout = stallTimeout;
  options.errorLog = [](std::string_view text) { trace::Debug(text); };
  api->server_ = http::Server::New(std::make_shared<Router>(api), std::move(options));
  asio::co_spawn(executor, serve(api->server_, api->listener_),
                 tunnel::LogTaskEnd("management API server"));
  return api;
}

APIResolver::~APIResolver() {
  Close();
}

void APIResolver::Close() {
  // Null when the resolver is destroyed before NewAPIResolver has set it. The destructor comes
  // through here again after an explicit Close, so closing twice must stay harmless.
  if (server_) server_->Close();
  listener_->Close();
}

asio::awaitable<Result<void>> APIResolver::Resolve(std::uint64_t flowID,
                                                   std::shared_ptr<tunnel::Conn> conn) {
  if (flowID != flow_.ID()) {
    conn->Close();
    co_return Error("invalid traffic flow passed to this resolver");
  }
  // Keeps the resolver, and with it the listener, alive while the hand-over below is suspended.
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  platform::net::Pipe pipe(executor);
  conn->SetClient(pipe.first);
  auto handed = co_await listener_->AcceptClient(WithStallTimeout(pipe.second, stallTimeout_));
  if (!handed) {
    // No relay runs yet, so both the flow's connection and this end of the pipe are closed here.
    conn->Close();
    pipe.first.close();
    co_return handed.error();
  }
  // The relay is a task of its own: success from Resolve means that the connection was handed
  // over, not that a request was answered.
  asio::co_spawn(pipe.first.get_executor(),
                 tunnel::RelayConn(platform::net::Stream(conn), pipe.first),
                 tunnel::LogTaskEnd("management API relay"));
  co_return platform::ok();
}

asio::awaitable<void> APIResolver::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  trace::Warnf("received request for invalid resource '%s'", r.path);
  w.WriteHeader(400);
  (void)co_await w.Write("unimplemented");
}

}  // namespace quelt::api
