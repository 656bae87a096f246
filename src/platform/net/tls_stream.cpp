#include "platform/net/tls_stream.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/address.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_session.h"

namespace quelt::platform::net {
namespace {

template <class Next>
class TlsStream final : public StreamImpl {
 public:
  TlsStream(asio::ssl::stream<Next> tls, TlsContext context)
      : context_(std::move(context)), tls_(std::move(tls)) {
    local_ = TransportAddress(tls_.next_layer(), true);
    remote_ = TransportAddress(tls_.next_layer(), false);
  }

  asio::any_io_executor executor() const override {
    return const_cast<asio::ssl::stream<Next>&>(tls_).get_executor();
  }
  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    tls_.async_read_some(buffers, std::move(handler));
  }
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    tls_.async_write_some(buffers, std::move(handler));
  }
  void close() override {
    if (!closed_.exchange(true)) CloseTransport(tls_.next_layer());
  }
  void asyncShutdown(IoHandler handler) override {
    tls_.async_shutdown([h = std::move(handler)](ErrorCode ec) mutable { std::move(h)(ec, 0); });
  }
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }
  SSL* tlsHandle() const override {
    return const_cast<asio::ssl::stream<Next>&>(tls_).native_handle();
  }

 private:
  TlsContext context_;  // outlives the SSL object and any callbacks stored in it
  asio::ssl::stream<Next> tls_;
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
};

template <class Next>
asio::awaitable<Result<Stream>> handshake(Next next, TlsContext context,
                                          asio::ssl::stream_base::handshake_type type,
                                          std::string serverName, Duration timeout) {
  if constexpr (std::is_same_v<Next, asio::ip::tcp::socket>) {
    ErrorCode ignored;
    next.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  const bool client = type == asio::ssl::stream_base::client;
  auto session = std::make_shared<TlsSession<Next>>(std::move(next), std::move(context));
  if (client && !serverName.empty()) session->expectServerName(serverName);
  auto* layer = session.get();
  Watchdog watchdog(co_await asio::this_coro::executor, timeout, [layer] { layer->close(); });
  auto ec = co_await session->handshake(client);
  if (!watchdog.disarm())
    co_return Error("tls: handshake timeout", ErrorCode(asio::error::timed_out));
  if (ec) co_return Error::context("tls: handshake", Error(ec));
  co_return Stream(std::move(session));
}

}  // namespace

asio::awaitable<Result<Stream>> TlsClient(asio::ip::tcp::socket next, TlsContext context,
                                          std::string serverName, Duration timeout) {
  return handshake(std::move(next), std::move(context), asio::ssl::stream_base::client,
                   std::move(serverName), timeout);
}
asio::awaitable<Result<Stream>> TlsClient(Stream next, TlsContext context, std::string serverName,
                                          Duration timeout) {
  return handshake(std::move(next), std::move(context), asio::ssl::stream_base::client,
                   std::move(serverName), timeout);
}
asio::awaitable<Result<Stream>> TlsServer(asio::ip::tcp::socket next, TlsContext context,
                                          Duration timeout) {
  return handshake(std::move(next), std::move(context), asio::ssl::stream_base::server, {},
                   timeout);
}
asio::awaitable<Result<Stream>> TlsServer(Stream next, TlsContext context, Duration timeout) {
  return handshake(std::move(next), std::move(context), asio::ssl::stream_base::server, {},
                   timeout);
}

Stream WrapTls(asio::ssl::stream<asio::ip::tcp::socket> tls, TlsContext context) {
  return Stream::make<TlsStream<asio::ip::tcp::socket>>(std::move(tls), std::move(context));
}
Stream WrapTls(asio::ssl::stream<Stream> tls, TlsContext context) {
  return Stream::make<TlsStream<Stream>>(std::move(tls), std::move(context));
}

std::string NegotiatedAlpn(const Stream& stream) {
  SSL* ssl = stream.tlsHandle();
  if (!ssl) return {};
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace quelt::platform::net
