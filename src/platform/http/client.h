// The HTTP/1.1 client of every outbound call: plain or TLS (system trust store, host name
// checked), a cookie jar, proxies from the environment, a caller-supplied dialler, keep-alive
// reuse per host, a time limit per call and caps on what a server may send. Besides whole
// replies it streams bodies to a sink and hands over a connection after a response head.
// One Client is shared by many tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http/client_message.h"
#include "platform/http/cookie_jar.h"
#include "platform/http/proxy.h"
#include "platform/net/stream.h"
#include "platform/net/tls_stream.h"

namespace quelt::platform::http {

using namespace std::chrono_literals;

// Opens a TCP connection to host and port; DNS-over-HTTPS and tests plug in here.
using Dialer =
    std::function<boost::asio::awaitable<Result<net::Stream>>(std::string host, uint16_t port)>;

struct ClientOptions {
  Dialer dial;                       // empty: the system resolver and a plain TCP connect
  std::shared_ptr<CookieJar> jar;    // empty: no cookies are kept or sent
  std::optional<ProxyConfig> proxy;  // empty: read from the environment when the client is made
  net::TlsContext tls;               // empty: verify against the system trust store
  net::Duration dialTimeout = 10s;
  net::Duration handshakeTimeout = 10s;
  net::Duration timeout = 60s;  // per call, from the dial to the last body byte; zero: none
  std::size_t maxBodySize = std::size_t{32} << 20;
  std::size_t maxHeaderSize = std::size_t{64} << 10;
  std::size_t maxIdlePerHost = 2;
  std::size_t maxIdle = 100;
  net::Duration idleTimeout = 90s;
};

// A connection handed over after a response head; `stream` first yields the bytes that had
// already arrived behind the head.
struct TakenOver {
  ClientResponse head;  // without body
  net::Stream stream;
};

// Receives a streamed reply: the head first (an error refuses the reply and ends the call),
// then the body in pieces.
struct BodySink {
  std::function<Result<void>(const ClientResponse& head)> onHead;
  std::function<Result<void>(std::string_view chunk)> onData;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // The whole reply, body included, whatever its status.
  boost::asio::awaitable<Result<ClientResponse>> Do(ClientRequest request);
  // The reply's head, with the body passed to the sink instead of kept.
  boost::asio::awaitable<Result<ClientResponse>> DoStreamed(ClientRequest request, BodySink sink);
  // Sends the request on a fresh connection, reads the response head and hands the connection
  // over, whatever the status; the caller owns and closes it.
  boost::asio::awaitable<Result<TakenOver>> TakeOver(ClientRequest request);

  const std::shared_ptr<CookieJar>& Jar() const;
  void CloseIdleConnections();
  std::size_t IdleCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quelt::platform::http
