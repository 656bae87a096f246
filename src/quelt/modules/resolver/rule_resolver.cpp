#include "quelt/modules/resolver/rule_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/format.h"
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

// The loop holds the listener: the server only keeps a reference to it.
asio::awaitable<void> serveLoop(std::shared_ptr<http::Server> server,
                                std::shared_ptr<Listener> listener, http::TlsContextFor tls) {
  if (tls)
    (void)co_await server->ServeTls(*listener, std::move(tls));
  else
    (void)co_await server->Serve(*listener);
}

}  // namespace

RuleResolver::RuleResolver(const asio::any_io_executor& executor,
                           std::shared_ptr<hubs::HttpService> service, std::int64_t port,
                           Texts texts)
    : executor_(executor),
      service_(std::move(service)),
      listener_(NewListener(executor)),
      chain_(std::make_shared<relay::Chain>()),
      texts_(texts) {
  flow_.Protocol = "tcp";
  flow_.DestHost = service_->Domain;
  flow_.SrcPort = port;
  setupHttpChain(service_, *chain_, listener_);
}

RuleResolver::~RuleResolver() {
  Stop();
}

void RuleResolver::Stop() {
  if (server_) server_->Close();
  listener_->Close();
}

std::shared_ptr<http::Handler> RuleResolver::selfHandler() {
  return std::make_shared<WeakHandler>(weak_from_this());
}

void RuleResolver::startServer(std::shared_ptr<http::Handler> handler, http::TlsContextFor tls) {
  server_ = http::Server::New(std::move(handler));
  asio::co_spawn(executor_, serveLoop(server_, listener_, std::move(tls)),
                 tunnel::LogTaskEnd("rule server"));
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
  std::weak_ptr<RuleResolver> weak = self;
  auto ended = [weak](const remoteAddr& r) {
    if (auto owner = weak.lock()) owner->forgetSession(r.String());
  };
  auto handed = co_await AcceptClient(*listener_, NewRemoteAddrConn(pipe.second, remote, ended));
  if (!handed) {
    conn->Close();
    co_return handed.error();
  }
  trace::Access(address, platform::Sprintf(texts_.access, flow_.TupleString()));
  asio::co_spawn(ex, tunnel::RelayConn(platform::net::Stream(conn), pipe.first),
                 tunnel::LogTaskEnd("rule relay"));
  co_return ok();
}

asio::awaitable<void> RuleResolver::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  try {
    auto session = sessionFor(r.remoteAddr);
    co_await chain_->Serve(std::move(session), w, r);
  } catch (const std::exception& e) {
    trace::Errorf(texts_.panic, r.remoteAddr, e.what());
    w.WriteHeader(500);
  }
  trace::Debug(texts_.finished);
}

std::size_t RuleResolver::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<relay::Session> RuleResolver::sessionFor(const std::string& remote) {
  std::lock_guard lock(mutex_);
  auto& session = sessions_[remote];
  if (!session) session = std::make_shared<relay::Session>(flow_.ID(), flow_.TupleString(), remote);
  return session;
}

void RuleResolver::forgetSession(const std::string& remote) {
  std::lock_guard lock(mutex_);
  sessions_.erase(remote);
}

}  // namespace quelt::resolver
