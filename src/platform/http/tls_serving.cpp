// HTTPS on one connection: refuse plain HTTP with the usual answer, then run the handshake with
// the certificate context picked from the ClientHello (SNI and ALPN offers).
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/prefixed_stream.h"
#include "platform/http/server.h"
#include "platform/http/server_conn.h"
#include "platform/net/tls_context.h"
#include "platform/tuple_token.h"

namespace quelt::platform::http {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

struct Handshake {
  TlsContextFor contextFor;
  std::string remoteAddr;
  net::TlsContext chosen;
  std::optional<Error> error;
};

int handshakeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string readSni(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 5) return {};
  std::size_t listLen = (std::size_t(p[0]) << 8) | p[1];
  if (listLen + 2 > len || p[2] != TLSEXT_NAMETYPE_host_name) return {};
  std::size_t nameLen = (std::size_t(p[3]) << 8) | p[4];
  if (nameLen + 5 > len) return {};
  return std::string(reinterpret_cast<const char*>(p + 5), nameLen);
}

std::vector<std::string> readAlpn(SSL* ssl) {
  std::vector<std::string> out;
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                 &len) ||
      len < 2)
    return out;
  std::size_t listLen = std::min((std::size_t(p[0]) << 8) | p[1], len - 2);
  for (std::size_t i = 2; i < listLen + 2;) {
    std::size_t n = p[i];
    if (i + 1 + n > listLen + 2) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
    i += 1 + n;
  }
  return out;
}

int onClientHello(SSL* ssl, int* alert, void*) {
  auto* hs = static_cast<Handshake*>(SSL_get_ex_data(ssl, handshakeIndex()));
  if (!hs) return SSL_CLIENT_HELLO_SUCCESS;
  ClientHelloInfo info{readSni(ssl), readAlpn(ssl), hs->remoteAddr};
  auto chosen = hs->contextFor(info);
  if (!chosen || !*chosen) {
    hs->error = chosen ? Error("tls: no certificate available") : chosen.error();
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  hs->chosen = *chosen;
  SSL_set_SSL_CTX(ssl, hs->chosen->native_handle());
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The context every handshake starts on; the ClientHello callback switches to the chosen one.
const net::TlsContext& baseContext() {
  static const net::TlsContext base = [] {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(ctx->native_handle(), onClientHello, nullptr);
    return ctx;
  }();
  return base;
}

bool looksLikeHttp(std::string_view head) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"})
    if (head == m) return true;
  return false;
}

// Keeps the chosen context (and what its callbacks point to) alive with the stream.
struct ContextPair {
  net::TlsContext base;
  net::TlsContext chosen;
};

TlsState tlsStateOf(SSL* ssl) {
  TlsState state;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    state.serverName = name;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn) state.negotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  state.version = SSL_get_version(ssl);
  return state;
}

}  // namespace

asio::awaitable<void> Server::ServeTlsConn(net::Stream stream, TlsContextFor contextFor) {
  auto self = shared_from_this();  // the connection may outlive its owner's reference
  track(stream);
  auto ex = co_await asio::this_coro::executor;
  std::string head(5, '\0');
  std::size_t got = 0;
  {
    net::Watchdog watchdog(ex, net::kHandshakeTimeout, [stream] { stream.close(); });
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head), tuple);
    got = n;
    if (!watchdog.disarm() || ec) {
      stream.close();
      untrack(stream);
      co_return;
    }
  }
  head.resize(got);
  if (looksLikeHttp(head)) {
    co_await asio::async_write(stream, asio::buffer(kPlainHttpAnswer), tuple);
    stream.close();
    untrack(stream);
    co_return;
  }

  Handshake hs{std::move(contextFor), stream.remoteAddress(), nullptr, std::nullopt};
  const auto& base = baseContext();
  asio::ssl::stream<net::Stream> tls(WithPrefix(head, stream), *base);
  SSL_set_ex_data(tls.native_handle(), handshakeIndex(), &hs);
  boost::system::error_code ec;
  {
    net::Watchdog watchdog(ex, net::kHandshakeTimeout, [stream] { stream.close(); });
    std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple);
    if (!watchdog.disarm() && !ec) ec = asio::error::timed_out;
  }
  SSL_set_ex_data(tls.native_handle(), handshakeIndex(), nullptr);
  if (ec) {
    logError("http: TLS handshake error from " + stream.remoteAddress() + ": " +
             (hs.error ? hs.error->text() : ec.message()));
    stream.close();
    untrack(stream);
    co_return;
  }
  auto state = tlsStateOf(tls.native_handle());
  auto pair = std::make_shared<ContextPair>(ContextPair{base, hs.chosen});
  net::TlsContext keep(pair, pair->base.get());
  auto secured = net::WrapTls(std::move(tls), std::move(keep));
  untrack(stream);
  track(secured);
  // RunConnection closes the connection itself, except one that a handler took over.
  co_await RunConnection(*this, secured, state, newConnValue(stream));
  untrack(secured);
}

}  // namespace quelt::platform::http
