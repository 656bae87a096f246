#include "quelt/modules/resolver/rule_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/format.h"
#include "platform/http/redirect.h"
#include "platform/net/pipe.h"
#include "quelt/modules/resolver/chain_setup.h"
#include "quelt/modules/resolver/dial.h"
#include "quelt/modules/resolver/remote_addr_conn.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/conn.h"
#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::resolver {

using platform::ok;
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

class WeakHandler final : public http::Handler {
 public:
  explicit WeakHandler(std::weak_ptr<RuleResolver> owner) : owner_(std::move(owner)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto owner = owner_.lock();
    if (!owner) {
      w.WriteHeader(503);
      co_return;
    }
    co_await owner->ServeHTTP(w, r);
  }

 private:
  std::weak_ptr<RuleResolver> owner_;
};

// A site serves its own pages: a CONNECT (a tunnel through it) is refused before any route or
// rule runs. It hands the request on without a coroutine frame of its own.
class SiteHandler final : public http::Handler {
 public:
  explicit SiteHandler(std::shared_ptr<http::Handler> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.method == "CONNECT") return http::WriteError(w, "405 method not allowed", 405);
    return inner_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::Handler> inner_;
};

// The loop holds the listener: the server only keeps a reference to it.
asio::awaitable<void> serveLoop(std::shared_ptr<http::Server> server,
                                std::shared_ptr<Listener> listener, http::TlsChooser tls) {
  if (tls)
    (void)co_await server->ServeTls(*listener, std::move(tls));
  else
    (void)co_await server->Serve(*listener);
}

}  // namespace

// What the resolver keeps of one flow: its session, and the request that the server connection
// of the flow serves, which ends with the flow (an upstream that never answers must not hold it).
struct RuleResolver::FlowState {
  FlowState(std::shared_ptr<std::atomic<std::size_t>> live, std::uint64_t flowID, std::string tuple,
            std::string remote, platform::net::Stream serverEnd)
      : session(flowID, std::move(tuple), std::move(remote)),
        live(std::move(live)),
        serverEnd(std::move(serverEnd)) {
    ++*this->live;
  }
  ~FlowState() { --*live; }

  // A request of the flow starts; one that starts after the flow ended is cancelled at once.
  void begin(std::shared_ptr<http::Context> context) {
    release();
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        serving = std::move(context);
        return;
      }
    }
    context->Cancel();
  }
  void finish() {
    std::lock_guard lock(mutex);
    serving = nullptr;
  }
  // The flow is gone: the pending request, its upstream exchange and the connection end now.
  void end() {
    std::shared_ptr<http::Context> pending;
    {
      std::lock_guard lock(mutex);
      ended = true;
      pending.swap(serving);
    }
    if (pending) pending->Cancel();
    serverEnd.close();
    release();
  }
  // The resolver no longer needs keeping: the request holds it now, or the flow is gone.
  void release() {
    std::shared_ptr<RuleResolver> dropped;
    std::lock_guard lock(mutex);
    dropped.swap(resolver);
  }

  relay::Session session;
  std::shared_ptr<std::atomic<std::size_t>> live;
  platform::net::Stream serverEnd;
  std::mutex mutex;  // guards ended, serving and resolver
  bool ended = false;
  std::shared_ptr<http::Context> serving;
  // Keeps a replaced or removed rule's resolver serving a flow it took until the flow's first
  // request starts, so a rule change never drops a flow that arrived just before it.
  std::shared_ptr<RuleResolver> resolver;
};

RuleResolver::RuleResolver(const asio::any_io_executor& executor,
                           std::shared_ptr<hubs::HttpService> service, std::int64_t port,
                           Texts texts)
    : executor_(executor),
      service_(std::move(service)),
      listener_(NewListener(executor)),
      replay_(service_->Inspect ? NewListener(executor) : nullptr),
      chain_(std::make_shared<relay::Chain>()),
      texts_(texts),
      liveSessions_(std::make_shared<std::atomic<std::size_t>>(0)) {
  flow_.Protocol = "tcp";
  flow_.DestHost = service_->Domain;
  flow_.SrcPort = port;
  setupHttpChain(service_, *chain_, replay_);
}

RuleResolver::~RuleResolver() {
  Stop();
}

void RuleResolver::Stop() {
  if (server_) server_->Close();
  listener_->Close();
  if (replay_) replay_->Close();
}

std::shared_ptr<http::Handler> RuleResolver::selfHandler() {
  return std::make_shared<WeakHandler>(weak_from_this());
}

void RuleResolver::startServer(std::shared_ptr<http::Handler> handler, http::TlsChooser tls) {
  // Each connection the server takes is one flow; its state (and session) was made for that flow
  // alone, never found by an address, since addresses and random ports repeat.
  http::ServerOptions options;
  options.connValue = [weak = weak_from_this()](const platform::net::Stream& accepted) {
    auto owner = weak.lock();
    return owner ? std::shared_ptr<void>(owner->claimFlow(accepted)) : nullptr;
  };
  server_ =
      http::Server::New(std::make_shared<SiteHandler>(std::move(handler)), std::move(options));
  asio::co_spawn(executor_, serveLoop(server_, listener_, std::move(tls)),
                 tunnel::LogTaskEnd("rule server"));
  if (replay_)
    asio::co_spawn(executor_, serveLoop(server_, replay_, nullptr),
                   tunnel::LogTaskEnd("rule replay server"));
}

asio::awaitable<Result<void>> RuleResolver::Resolve(std::uint64_t flowID,
                                                    std::shared_ptr<tunnel::Conn> conn) {
  if (flowID != flow_.ID()) {
    conn->Close();
    co_return Error(std::string(texts_.wrongFlow));
  }
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  platform::net::Pipe pipe(ex);
  conn->SetClient(pipe.first);

  auto [address, known] = conn->GetIPAddress();
  if (!known || address == "::") address = kNoClientAddress;
  remoteAddr remote{address, randomPort()};
  // The server reads the flow's payload from the pipe and answers into the flow directly; its
  // close still ends the pipe, and the relay then closes the flow behind the answer.
  auto serverEnd = NewRemoteAddrConn(pipe.second, remote, nullptr, platform::net::Stream(conn));
  auto state = std::make_shared<FlowState>(liveSessions_, flow_.ID(), flow_.TupleString(),
                                           remote.String(), serverEnd);
  state->resolver = self;
  {
    std::lock_guard lock(mutex_);
    unclaimed_[serverEnd.impl()] = state;
  }
  auto handed = co_await AcceptClient(*listener_, serverEnd);
  if (!handed) {
    claimFlow(serverEnd);
    conn->Close();
    co_return handed.error();
  }
  trace::Access(address, platform::Sprintf(texts_.access, flow_.TupleString()));
  asio::co_spawn(
      ex, relayFlow(weak_from_this(), platform::net::Stream(conn), pipe.first, std::move(state)),
      tunnel::LogTaskEnd("rule relay"));
  co_return ok();
}

asio::awaitable<void> RuleResolver::relayFlow(std::weak_ptr<RuleResolver> owner,
                                              platform::net::Stream flow,
                                              platform::net::Stream local,
                                              std::shared_ptr<FlowState> state) {
  co_await tunnel::RelayConn(std::move(flow), std::move(local));
  // A server that never took the flow up leaves nothing behind.
  if (auto self = owner.lock()) self->claimFlow(state->serverEnd);
  state->end();
}

std::shared_ptr<RuleResolver::FlowState> RuleResolver::claimFlow(
    const platform::net::Stream& accepted) {
  std::lock_guard lock(mutex_);
  auto it = unclaimed_.find(accepted.impl());
  if (it == unclaimed_.end()) return nullptr;
  auto state = std::move(it->second);
  unclaimed_.erase(it);
  return state;
}

asio::awaitable<void> RuleResolver::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto state = std::static_pointer_cast<FlowState>(r.connValue);
  std::shared_ptr<relay::Session> session;
  if (state) {
    session = std::shared_ptr<relay::Session>(state, &state->session);
    state->begin(r.context);
  } else {
    session = std::make_shared<relay::Session>(flow_.ID(), flow_.TupleString(), r.remoteAddr);
  }
  try {
    co_await chain_->Serve(std::move(session), w, r);
  } catch (const std::exception& e) {
    trace::Errorf(texts_.panic, r.remoteAddr, e.what());
    w.WriteHeader(500);
  }
  if (state) state->finish();
  trace::Debug(texts_.finished);
}

}  // namespace quelt::resolver
