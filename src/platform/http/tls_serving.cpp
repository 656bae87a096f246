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
#include "platform/net/tls_session.h"
#include "platform/tuple_token.h"

namespace quelt::platform::http {
namespace asio = boost::asio;
namespace {

// Without a Content-Length the body ends where the connection does, so the caller has to close the
// stream after sending this.
constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Keeps the chosen context (and what its callbacks point to) alive with the stream.
struct ContextPair {
  net::TlsContext base;
  // Null until the ClientHello callback has a usable choice.
  net::TlsContext chosen;
};

// The choice of one handshake: the ClientHello is read in the callback, which asks OpenSSL to
// call it again; the handshake loop awaits the choice in between, off the callback.
struct Handshake {
  // Lives in the frame of AcceptTls; the SSL object and the suspend hook hold bare pointers to it,
  // which must be cleared before that frame ends.
  TlsChooser choose;
  ClientHelloInfo info;
  // Empty means the chooser has not answered yet, which is how the callback tells its first call
  // from the second.
  std::optional<Result<TlsSelection>> choice;
  ContextPair* keep = nullptr;
  // The cause of a refusal made in the callback, where OpenSSL itself would only report a general
  // handshake failure.
  std::optional<Error> error;
};

// The slot is reserved once per process; each SSL object then stores its own Handshake pointer
// under it.
int handshakeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The extension holds a two-byte list length, a name type, a two-byte name length and the name.
// For "a.io" the list length is 7, the name length 4 and the whole extension 9 bytes. Only the
// first entry is read, and a length that runs past the data gives an empty name.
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
  // The announced length is cut to the bytes present. For "h2" and "http/1.1" it is 12: the
  // entries start at 2 and 5, and the loop ends at 14.
  std::size_t listLen = std::min((std::size_t(p[0]) << 8) | p[1], len - 2);
  for (std::size_t i = 2; i < listLen + 2;) {
    std::size_t n = p[i];
    // An entry that would run past the list ends the reading; the names before it are kept.
    if (i + 1 + n > listLen + 2) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
    i += 1 + n;
  }
  return out;
}

// Runs twice in a handshake that awaits a choice: the first call records the offers and suspends,
// the second applies what decide() stored.
int onClientHello(SSL* ssl, int* alert, void*) {
  auto* hs = static_cast<Handshake*>(SSL_get_ex_data(ssl, handshakeIndex()));
  // With no Handshake attached, the connection stays on the context it has.
  if (!hs) return SSL_CLIENT_HELLO_SUCCESS;
  if (!hs->choice) {
    hs->info.serverName = readSni(ssl);
    hs->info.alpnProtocols = readAlpn(ssl);
    return SSL_CLIENT_HELLO_RETRY;
  }
  auto& choice = *hs->choice;
  if (!choice || !choice->context) {
    hs->error = choice ? Error("tls: no certificate available") : choice.error();
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Stored before the switch so that the session owns the context, and whatever its callbacks
  // point to, for as long as it lives.
  hs->keep->chosen = choice->context;
  SSL_set_SSL_CTX(ssl, choice->context->native_handle());
  // Has to follow the switch: SSL_set_SSL_CTX replaces the certificates of the SSL object,
  // including any set on it before.
  if (choice->configure) {
    if (auto r = choice->configure(ssl); !r) {
      hs->error = r.error();
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// An exception becomes a failed choice, so that the callback's second call finds an answer and
// refuses the handshake instead of suspending again.
asio::awaitable<void> decide(Handshake* hs) {
  try {
    hs->choice = co_await hs->choose(hs->info);
  } catch (const std::exception& e) {
    hs->choice =
        Result<TlsSelection>(Error(std::string("tls: choosing a certificate: ") + e.what()));
  }
}

// The context every handshake starts on; the ClientHello callback switches to the chosen one.
const net::TlsContext& baseContext() {
  static const net::TlsContext base = [] {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // Each SSL object copies this minimum when it is created, and switching to the chosen context
    // does not by itself change it.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(ctx->native_handle(), onClientHello, nullptr);
    net::CaptureTrafficSecrets(ctx->native_handle());
    return ctx;
  }();
  return base;
}

// `head` must be exactly five bytes, because whole strings are compared; "OPTIO" is the start of
// OPTIONS. A TLS handshake record begins with byte 0x16, so it matches none of these.
bool looksLikeHttp(std::string_view head) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"})
    if (head == m) return true;
  return false;
}

TlsState tlsStateOf(SSL* ssl) {
  TlsState state;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    state.serverName = name;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  // The ALPN name is not zero-terminated, so its length has to be passed along. Without a
  // negotiated protocol the field stays empty.
  if (alpn) state.negotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  state.version = SSL_get_version(ssl);
  return state;
}

}  // namespace

namespace {

// Takes its arguments by value: they live in the coroutine frame, so a suspended call does not
// depend on the lambda that started it.
asio::awaitable<Result<TlsSelection>> contextOf(TlsContextFor contextFor, ClientHelloInfo hello) {
  auto context = contextFor(hello);
  if (!context) co_return context.error();
  co_return TlsSelection{*context, nullptr};
}

}  // namespace

TlsChooser ChooseContext(TlsContextFor contextFor) {
  // An absent callback stays absent instead of becoming a chooser that fails when called.
  if (!contextFor) return nullptr;
  return [contextFor = std::move(contextFor)](ClientHelloInfo hello) {
    return contextOf(contextFor, std::move(hello));
  };
}

asio::awaitable<void> Server::ServeTlsConn(net::Stream stream, TlsContextFor contextFor) {
  return ServeTlsConn(std::move(stream), ChooseContext(std::move(contextFor)));
}

// `head` holds bytes already read from `stream`; they are played back first so that OpenSSL sees
// the ClientHello from its beginning.
asio::awaitable<Result<AcceptedTls>> AcceptTls(net::Stream stream, std::string head,
                                               TlsChooser choose) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = std::make_shared<ContextPair>(ContextPair{baseContext(), nullptr});
  Handshake hs{std::move(choose), {}, std::nullopt, pair.get(), std::nullopt};
  hs.info.remoteAddr = stream.remoteAddress();
  hs.info.localAddr = stream.localAddress();
  // The session keeps both contexts: the one it starts on and the one the choice switches to.
  net::TlsContext keep(pair, pair->base.get());
  // `keep` points at the base context but shares ownership of the whole pair, so a context stored
  // in `chosen` later is held too.
  auto session = std::make_shared<net::TlsSession<net::Stream>>(WithPrefix(std::move(head), stream),
                                                                std::move(keep));
  SSL* ssl = session->tlsHandle();
  SSL_set_ex_data(ssl, handshakeIndex(), &hs);
  session->onSuspend([hsp = &hs] { return decide(hsp); });
  boost::system::error_code ec;
  {
    net::Watchdog watchdog(ex, net::kHandshakeTimeout, [stream] { stream.close(); });
    ec = co_await session->handshake(false);
    // A timer that fired has already closed the stream, so even a handshake that finished just
    // then counts as timed out.
    if (!watchdog.disarm() && !ec) ec = asio::error::timed_out;
  }
  // The session outlives this frame inside the returned stream, so both pointers to `hs` are
  // removed on success and failure alike.
  session->onSuspend(nullptr);
  SSL_set_ex_data(ssl, handshakeIndex(), nullptr);
  if (ec) {
    stream.close();
    co_return hs.error ? *hs.error : Error(ec.message(), ec);
  }
  auto state = tlsStateOf(ssl);
  co_return AcceptedTls{net::Stream(std::move(session)), std::move(state)};
}

asio::awaitable<void> Server::ServeTlsConn(net::Stream stream, TlsChooser choose) {
  auto self = shared_from_this();  // the connection may outlive its owner's reference
  // Each way out below must untrack whichever stream is tracked at that point.
  track(stream);
  auto ex = co_await asio::this_coro::executor;
  std::string head(5, '\0');
  std::size_t got = 0;
  {
    // Covers only the first five bytes; AcceptTls starts a fresh limit, so a slow peer can use up
    // to twice kHandshakeTimeout in all.
    net::Watchdog watchdog(ex, net::kHandshakeTimeout, [stream] { stream.close(); });
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head), tuple);
    got = n;
    // A peer that sends too little or nothing is dropped without a log entry.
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

  auto accepted = co_await AcceptTls(stream, std::move(head), std::move(choose));
  if (!accepted) {
    logError("http: TLS handshake error from " + stream.remoteAddress() + ": " +
             accepted.error().text());
    untrack(stream);
    co_return;
  }
  net::Stream secured = accepted->stream;
  // From here the TLS stream stands for the connection in the server's tracking, in place of the
  // raw one.
  untrack(stream);
  track(secured);
  // RunConnection closes the connection itself, except one that a handler took over.
  co_await RunConnection(*this, secured, accepted->state, newConnValue(stream));
  untrack(secured);
}

}  // namespace quelt::platform::http
