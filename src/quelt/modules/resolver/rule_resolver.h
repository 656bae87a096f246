// What the HTTP and the TLS resolver of a rule share: an in-process server fed by an in-memory
// listener, one pipe per flow handed to it under the client's address, and the sessions of the
// rule's chain: one per flow, held by the server's connection of that flow and freed with it.
// The server stops when the resolver is dropped.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hubs/http_service.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "quelt/modules/relay/chain.h"
#include "quelt/modules/relay/session.h"
#include "quelt/modules/resolver/listener.h"
#include "tunnel/flow.h"
#include "tunnel/resolver.h"

namespace quelt::resolver {

// The substitute address of a flow that carries none.
inline constexpr std::string_view kNoClientAddress = relay::NoClientAddress;

class RuleResolver : public tunnel::Resolver, public std::enable_shared_from_this<RuleResolver> {
 public:
  // The words that tell the two kinds apart in errors and log lines.
  struct Texts {
    std::string_view wrongFlow;
    std::string_view access;    // "[http]: %s" with the flow's tuple
    std::string_view panic;     // "%s: [...] recovered from panic in ... - %v"
    std::string_view finished;  // debug line after every request
  };

  ~RuleResolver() override;

  boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                               std::shared_ptr<tunnel::Conn> conn) override;
  // One request through the rule's chain.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                         platform::http::Request& r);
  // Stops the server: no more connections are taken, open ones are closed.
  void Stop();

  const tunnel::Flow& flow() const { return flow_; }
  const std::shared_ptr<hubs::HttpService>& service() const { return service_; }
  const std::shared_ptr<Listener>& listener() const { return listener_; }
  const relay::Chain& chain() const { return *chain_; }
  // Sessions alive, one per open connection of the server.
  std::size_t sessionCount() const { return liveSessions_->load(); }

  // For the constructors of the two kinds. A handler that serves through ServeHTTP for as long
  // as the resolver lives (the server must not keep its resolver alive).
  std::shared_ptr<platform::http::Handler> selfHandler();
  // Starts the accept loop; TLS when `tls` is set.
  void startServer(std::shared_ptr<platform::http::Handler> handler,
                   platform::http::TlsChooser tls);

 protected:
  RuleResolver(const boost::asio::any_io_executor& executor,
               std::shared_ptr<hubs::HttpService> service, std::int64_t port, Texts texts);

 private:
  struct FlowState;
  // Copies between the flow and its pipe end; when that ends, so does the flow's request. The
  // resolver may be gone by then (rules removed while flows run), so it is held weakly.
  static boost::asio::awaitable<void> relayFlow(std::weak_ptr<RuleResolver> owner,
                                                platform::net::Stream flow,
                                                platform::net::Stream local,
                                                std::shared_ptr<FlowState> state);
  // The state made for the flow whose server end is `accepted` (null when none waits).
  std::shared_ptr<FlowState> claimFlow(const platform::net::Stream& accepted);

  boost::asio::any_io_executor executor_;
  tunnel::Flow flow_;
  std::shared_ptr<hubs::HttpService> service_;
  std::shared_ptr<Listener> listener_;
  // Where the inspector replays captured requests: always plain HTTP, also for an HTTPS rule.
  std::shared_ptr<Listener> replay_;
  std::shared_ptr<platform::http::Server> server_;
  std::shared_ptr<relay::Chain> chain_;
  Texts texts_;
  std::shared_ptr<std::atomic<std::size_t>> liveSessions_;
  std::mutex mutex_;  // guards unclaimed_
  // Flows handed to the listener whose connection the server has not started yet.
  std::unordered_map<platform::net::StreamImpl*, std::shared_ptr<FlowState>> unclaimed_;
};

}  // namespace quelt::resolver
