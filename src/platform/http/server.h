// The HTTP/1.1 server: a keep-alive loop per connection on any Stream, one task per connection on
// its own strand, fed by an in-memory Listener, a TCP acceptor or a single stream; TLS optional,
// with the certificate context chosen per handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/net/stream.h"
#include "platform/net/tls_stream.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::http {

// Heads beyond this are answered 431 (request heads are capped, DESIGN §6 rule 13).
inline constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;

struct ServerOptions {
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  // A request head must be complete this long after it began (slow clients cannot hold a
  // connection with a trickle of header bytes). Zero means no limit.
  net::Duration readHeaderTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request. Zero means no limit.
  net::Duration idleTimeout = std::chrono::seconds(120);
  // Where the server reports handler failures and refused handshakes; silent when empty.
  std::function<void(std::string_view)> errorLog;
  // Made once per accepted connection and handed to each of its requests (Request::connValue);
  // it lives as long as the connection, so per-connection state can never reach another one.
  std::function<std::shared_ptr<void>(const net::Stream& accepted)> connValue;
};

// What a TLS server learns from the ClientHello before it picks a certificate.
struct ClientHelloInfo {
  std::string serverName;  // as sent (not normalized), empty without SNI
  std::vector<std::string> alpnProtocols;
  std::string remoteAddr;
  std::string localAddr;  // "host:port" of the connection's local end, empty when unknown
};

// Gives the context (certificate) for one handshake; an error ends the handshake.
using TlsContextFor = std::function<Result<net::TlsContext>(const ClientHelloInfo&)>;

// The settings of one handshake and, when they carry no certificate of their own, the step that
// puts one on the connection (certificate, chain, key, OCSP staple).
struct TlsSelection {
  net::TlsContext context;
  std::function<Result<void>(SSL*)> configure;
};
// A choice that may wait (for the certificate store, say): the handshake is suspended meanwhile.
using TlsChooser = std::function<boost::asio::awaitable<Result<TlsSelection>>(ClientHelloInfo)>;
TlsChooser ChooseContext(TlsContextFor contextFor);

struct AcceptedTls {
  net::Stream stream;
  TlsState state;
};
// The server side of a handshake on `stream` (whose first bytes, already read, are `head`) with
// the settings and certificate that `choose` picks from the ClientHello, within the handshake
// time limit. On failure the stream is closed and the error says why.
boost::asio::awaitable<Result<AcceptedTls>> AcceptTls(net::Stream stream, std::string head,
                                                      TlsChooser choose);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(std::shared_ptr<Handler> handler, ServerOptions options = {});

  // Serves plain HTTP on one connection until it ends (the server must outlive the call).
  boost::asio::awaitable<void> ServeConn(net::Stream stream);
  // Serves HTTPS on one connection: a plain-HTTP request is refused, then the handshake runs
  // with the context that `contextFor` picks.
  boost::asio::awaitable<void> ServeTlsConn(net::Stream stream, TlsChooser choose);
  boost::asio::awaitable<void> ServeTlsConn(net::Stream stream, TlsContextFor contextFor);

  // Accept loops: each accepted connection is served by a task of its own. They return when the
  // listener or acceptor is closed or Close() is called.
  boost::asio::awaitable<Result<void>> Serve(Listener& listener);
  boost::asio::awaitable<Result<void>> Serve(boost::asio::ip::tcp::acceptor& acceptor);
  boost::asio::awaitable<Result<void>> ServeTls(Listener& listener, TlsChooser choose);
  boost::asio::awaitable<Result<void>> ServeTls(Listener& listener, TlsContextFor contextFor);
  boost::asio::awaitable<Result<void>> ServeTls(boost::asio::ip::tcp::acceptor& acceptor,
                                                TlsChooser choose);
  boost::asio::awaitable<Result<void>> ServeTls(boost::asio::ip::tcp::acceptor& acceptor,
                                                TlsContextFor contextFor);

  // Stops the accept loops and closes every open connection.
  void Close();

  const ServerOptions& options() const { return options_; }
  Handler& handler() const { return *handler_; }
  void logError(std::string_view text) const;
  std::shared_ptr<void> newConnValue(const net::Stream& accepted) const;

  // Connections are tracked so Close() can end them.
  void track(const net::Stream& stream);
  void untrack(const net::Stream& stream);

  Server(std::shared_ptr<Handler> handler, ServerOptions options);

 private:
  using AcceptFn = std::function<boost::asio::awaitable<Result<net::Stream>>()>;
  boost::asio::awaitable<Result<void>> acceptLoop(AcceptFn accept, TlsChooser choose);
  void spawnConn(net::Stream stream, TlsChooser choose);

  std::shared_ptr<Handler> handler_;
  ServerOptions options_;
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<net::StreamImpl>> conns_;
  std::vector<std::function<void()>> stoppers_;
};

// A server context for ServeTls: TLS 1.2 or newer and ALPN "http/1.1" only (DESIGN §6 rule 7).
Result<net::TlsContext> HttpsServerContext(std::string_view certChainPem, std::string_view keyPem);

}  // namespace quelt::platform::http
