// A reverse proxy to one upstream: the request goes on with its own Host, without hop-by-hop
// headers and with the client's IP appended to X-Forwarded-For; the answer comes back the same
// way, every piece flushed at once (server-sent events arrive as they are made). Bodies stream
// in both directions in bounded memory. Upstream connections are kept alive for the next request
// once an answer was read whole, and dropped as soon as the upstream closes one that waits; an
// idempotent request that finds a kept connection dead before any answer byte goes once more on
// a new connection. An Upgrade (WebSocket) answered 101 joins the two connections. A failing
// upstream gets the client a 502 with an empty body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/handler.h"
#include "platform/http/upstream_pool.h"
#include "platform/net/tls_stream.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::http {

// Why an exchange with the upstream failed.
enum class UpstreamFault { Refused, Unreachable, Reset, Timeout, Malformed };

// "refused", "unreachable", "reset", "time-out", "malformed answer".
std::string_view UpstreamFaultText(UpstreamFault fault);

struct UpstreamFailure {
  UpstreamFault fault;
  std::string address;  // the upstream's "host:port"
  std::string detail;   // what failed, in the error's own words
};

struct ReverseProxyOptions {
  // For "https" upstreams: accept any certificate (upstreams marked insecure).
  bool insecureSkipVerify = false;
  net::Duration dialTimeout = std::chrono::seconds(10);
  net::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // Time from the request's head going out until the answer's head is in; zero means no limit.
  net::Duration responseHeaderTimeout{};
  // Kept-alive upstream connections: how many may wait, and for how long.
  std::size_t maxIdleConns = 100;
  net::Duration idleConnTimeout = std::chrono::seconds(90);
  // Where failures are reported ("http: proxy error: ..."); silent when empty.
  std::function<void(std::string_view)> errorLog;
  // Told once of every request whose exchange with the upstream failed: the client got 502 or
  // 504, or an answer cut short. A request that a second try answered is no failure.
  std::function<void(const UpstreamFailure&)> onUpstreamFailure;
};

class ReverseProxy final : public Handler {
 public:
  // `target` is an http or https URL; its path is put in front of every request path and its
  // query joined to the request's with "&".
  static Result<std::shared_ptr<ReverseProxy>> New(std::string_view target,
                                                   ReverseProxyOptions options = {});

  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  struct Target {
    std::string scheme, host, path, query;
    std::uint16_t port = 0;
    bool tls = false;
  };
  ReverseProxy(Target target, ReverseProxyOptions options);

  std::size_t IdleCount() const;
  void CloseIdleConnections();

 private:
  boost::asio::awaitable<Result<std::unique_ptr<ClientConn>>> connect();

  Target target_;
  ReverseProxyOptions options_;
  net::TlsContext tls_;  // made once: a context per request costs a trust-store load
  std::shared_ptr<UpstreamPool> pool_;
};

// Removes the hop-by-hop headers: those named in Connection, then Connection, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade.
void RemoveHopByHopHeaders(Fields& header);

}  // namespace quelt::platform::http
