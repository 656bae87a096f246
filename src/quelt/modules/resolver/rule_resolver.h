// What the HTTP and the TLS resolver of a rule share: an in-process server fed by an in-memory
// listener, one pipe per flow handed to it under the client's address, and the per-address
// sessions of the rule's chain. The server stops when the resolver is dropped, and a session is
// freed when its connection ends.
#pragma once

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
inline constexpr std::string_view kNoClientAddress = "250.0.0.1";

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
  std::size_t sessionCount() const;

  // For the constructors of the two kinds. A handler that serves through ServeHTTP for as long
  // as the resolver lives (the server must not keep its resolver alive).
  std::shared_ptr<platform::http::Handler> selfHandler();
  // Starts the accept loop; TLS when `tls` is set.
  void startServer(std::shared_ptr<platform::http::Handler> handler,
                   platform::http::TlsContextFor tls);

 protected:
  RuleResolver(const boost::asio::any_io_executor& executor,
               std::shared_ptr<hubs::HttpService> service, std::int64_t port, Texts texts);

 private:
  std::shared_ptr<relay::Session> sessionFor(const std::string& remote);
  void forgetSession(const std::string& remote);

  boost::asio::any_io_executor executor_;
  tunnel::Flow flow_;
  std::shared_ptr<hubs::HttpService> service_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<platform::http::Server> server_;
  std::shared_ptr<relay::Chain> chain_;
  Texts texts_;
  mutable std::mutex mutex_;  // guards sessions_
  // By the connection's remote-address text: one per flow, since each flow has its own port.
  std::unordered_map<std::string, std::shared_ptr<relay::Session>> sessions_;
};

}  // namespace quelt::resolver
