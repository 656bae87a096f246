/*
 * Runs a TLS handshake under a time limit and hands back the encrypted connection as a Stream. The
 * client and server entry points, for a TCP socket or another Stream, all lead into one coroutine
 * template that builds a TlsSession, guards it with a Watchdog and turns failures into errors. A
 * connection whose handshake the caller already ran takes another path: a thin adapter that
 * forwards to Asio's own ssl::stream. Both kinds hold the shared context and expose their SSL
 * handle, from which the ALPN choice is read.
 */
#include "platform/net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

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
    // Read once while the transport is still open, since a closed socket can no longer report its
    // ends.
    local_ = TransportAddress(tls_.next_layer(), true);
    remote_ = TransportAddress(tls_.next_layer(), false);
  }

  asio::any_io_executor executor() const override {
    // Asio's get_executor() and native_handle() are not const members, hence the casts here and in
    // tlsHandle().
    return const_cast<asio::ssl::stream<Next>&>(tls_).get_executor();
  }
  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    tls_.async_read_some(buffers, std::move(handler));
  }
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    tls_.async_write_some(buffers, std::move(handler));
  }
  void close() override {
    // The exchange lets one caller through, so repeated or concurrent closes reach the transport
    // once. No close_notify is sent here.
    if (!closed_.exchange(true)) CloseTransport(tls_.next_layer());
  }
  void asyncShutdown(IoHandler handler) override {
    // Asio reports a shutdown with an error code alone, so the byte count is filled in as 0.
    // Unlike TlsSession's shutdown, this one also waits for the peer's close_notify.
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

// Why verification failed, in OpenSSL's words; for an issuer this machine does not trust, also
// where that trust comes from. Empty when the failure was not the verification's.
std::string verifyFailure(SSL* ssl, const ErrorCode& ec) {
  // The category is checked first because only an SSL error's value is a packed OpenSSL code from
  // which a reason can be taken.
  if (!ssl || ec.category() != asio::error::get_ssl_category() ||
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) != SSL_R_CERTIFICATE_VERIFY_FAILED)
    return {};
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  std::string why = X509_verify_cert_error_string(result);
  switch (result) {
    // These results share one cause: the chain does not lead to an issuer in the local store.
    // Others, such as an expired certificate, get no hint, as adding a CA would not help.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      why +=
          " (the server's certificate is not from a CA this machine trusts: add that CA to the "
          "system trust store, or name its certificate file in SSL_CERT_FILE)";
      break;
    default:
      break;
  }
  return why;
}

// Arguments are taken by value so that they live in the coroutine's frame across suspensions.
template <class Next>
asio::awaitable<Result<Stream>> handshake(Next next, TlsContext context,
                                          asio::ssl::stream_base::handshake_type type,
                                          std::string serverName, Duration timeout) {
  if constexpr (std::is_same_v<Next, asio::ip::tcp::socket>) {
    // A refusal is ignored: without the option small writes may be delayed, but the connection
    // works.
    ErrorCode ignored;
    next.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  const bool client = type == asio::ssl::stream_base::client;
  auto session = std::make_shared<TlsSession<Next>>(std::move(next), std::move(context));
  // Must precede the handshake, as SNI travels in the ClientHello.
  if (client && !serverName.empty()) session->expectServerName(serverName);
  auto* layer = session.get();
  // The raw pointer stays valid because the watchdog is disarmed before the session is moved out,
  // and on early exits is destroyed before it.
  Watchdog watchdog(co_await asio::this_coro::executor, timeout, [layer] { layer->close(); });
  auto ec = co_await session->handshake(client);
  // Checked before `ec`: closing the transport makes the handshake fail with some unrelated error,
  // which would hide the timeout. If the action ran just as the handshake succeeded, this still
  // reports a timeout, since the transport is already closed.
  if (!watchdog.disarm())
    co_return Error("tls: handshake timeout", ErrorCode(asio::error::timed_out));
  if (ec) {
    Error failed = Error::context("tls: handshake", Error(ec));
    // Asked for clients only, as the hint speaks of the server's certificate.
    if (auto why = client ? verifyFailure(session->tlsHandle(), ec) : std::string(); !why.empty())
      co_return Error::wrap("tls: handshake: certificate verify failed: " + why, failed);
    co_return failed;
  }
  co_return Stream(std::move(session));
}

}  // namespace

asio::awaitable<Result<Stream>> TlsClient(asio::ip::tcp::socket next, TlsContext context,
                                          std::string serverName, Duration timeout) {
  // Not a coroutine itself: it passes on the awaitable, and the handshake and its time limit start
  // when that is awaited.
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
  // The result points into the SSL object and has no terminating NUL, so it is copied by length:
  // "h2" arrives as two bytes with `len` 2.
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace quelt::platform::net
