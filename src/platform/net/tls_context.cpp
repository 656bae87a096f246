/*
 * Builds OpenSSL contexts for clients and servers and supplies the callbacks that servers use for
 * ALPN and OCSP stapling. Both client variants start from one base and differ in how they treat
 * the peer's certificate; the server context is filled in separately because its ALPN list must
 * live beside it. Each context has traffic secret capture installed before it is returned, so
 * connections made from it can report their secrets. Staples are kept per connection, in a slot of
 * the SSL object that the status callback reads.
 */
#include "platform/net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "platform/net/tls_records.h"

namespace quelt::platform::net {
namespace {

TlsContext baseContext(asio::ssl::context::method method) {
  auto ctx = std::make_shared<asio::ssl::context>(method);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  CaptureTrafficSecrets(ctx->native_handle());
  return ctx;
}

TlsContext clientContext() {
  auto ctx = baseContext(asio::ssl::context::tls_client);
  // This list governs TLS 1.3 only; the TLS 1.2 ciphers stay at the library's defaults.
  SSL_CTX_set_ciphersuites(ctx->native_handle(),
                           CpuHasAES() ? "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                         "TLS_CHACHA20_POLY1305_SHA256"
                                       : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                                         "TLS_AES_256_GCM_SHA384");
  return ctx;
}

void offerAlpn(asio::ssl::context& ctx, const std::vector<std::string>& alpn) {
  // With no protocols the client sends no ALPN extension at all.
  if (alpn.empty()) return;
  auto wire = AlpnWire(alpn);
  // OpenSSL copies the list, so the local string may go when this returns.
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
}

// Prefers the oldest entry of this thread's OpenSSL error queue to the text of `ec`, as it is
// usually more exact. The rest of the queue is cleared so that a later failure does not report a
// stale cause.
Error opensslError(std::string_view what, ErrorCode ec = {}) {
  std::string text = ec ? ec.message() : std::string("unknown error");
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return Error(std::string(what) + ": " + text);
}

// The server's own list comes in `arg`; it lives beside the context (see ServerTlsContext).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* mine = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // The first list passed sets the preference. With h2, http/1.1 here and http/1.1, h2 from the
  // client, h2 is chosen. Without a match OpenSSL still sets `selected` to a fallback, so it is
  // passed on only when negotiated; NOACK lets the handshake go on without ALPN.
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(mine->data()),
                            static_cast<unsigned>(mine->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int stapleIndex() {
  // The static registers the slot once for the process. Its free callback deletes the string when
  // the SSL object goes; for a connection without a staple the pointer is null and nothing
  // happens.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        std::unique_ptr<std::string> owned(static_cast<std::string*>(p));
      });
  return index;
}

int sendStaple(SSL* ssl, void*) {
  auto* der = static_cast<std::string*>(SSL_get_ex_data(ssl, stapleIndex()));
  // NOACK leaves the staple out and lets the handshake continue.
  if (!der || der->empty()) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL takes ownership of the copy.
  void* copy = OPENSSL_memdup(der->data(), der->size());
  if (!copy) return SSL_TLSEXT_ERR_NOACK;
  // The SSL object frees this buffer with OpenSSL's allocator, so the std::string's own memory
  // could not be handed over.
  SSL_set_tlsext_status_ocsp_resp(ssl, static_cast<unsigned char*>(copy),
                                  static_cast<long>(der->size()));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Only x86 is probed. Elsewhere the answer is false, which puts ChaCha20 first in clientContext.
bool CpuHasAES() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

void EnableOcspStapling(SSL_CTX* ctx) {
  SSL_CTX_set_tlsext_status_cb(ctx, sendStaple);
}

void SetOcspStaple(SSL* ssl, std::string_view der) {
  // Takes back the previous staple, which OpenSSL does not free when the slot is overwritten; it
  // is deleted on return, after the slot has its new value.
  std::unique_ptr<std::string> old(static_cast<std::string*>(SSL_get_ex_data(ssl, stapleIndex())));
  // An empty `der` removes the staple: the slot becomes null and sendStaple declines.
  auto next = der.empty() ? nullptr : std::make_unique<std::string>(der);
  SSL_set_ex_data(ssl, stapleIndex(), next.release());
}

std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // The length prefix is one byte and a zero length is not valid, so names that do not fit are
    // left out silently.
    if (p.empty() || p.size() > 255) continue;
    // For example "h2" and "http/1.1" become 2, h2, 8, http/1.1: 12 bytes in all.
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

TlsContext ClientTlsContext(const std::vector<std::string>& alpn) {
  auto ctx = clientContext();
  ErrorCode ec;
  // An error here is not reported; without loaded roots, verify_peer makes handshakes fail
  // instead.
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  offerAlpn(*ctx, alpn);
  return ctx;
}

TlsContext InsecureClientTlsContext(const std::vector<std::string>& alpn) {
  auto ctx = clientContext();
  ctx->set_verify_mode(asio::ssl::verify_none);
  offerAlpn(*ctx, alpn);
  return ctx;
}

Result<TlsContext> ServerTlsContext(std::string_view certChainPem, std::string_view keyPem,
                                    const std::vector<std::string>& alpn) {
  // Keeps the wire list at a fixed address next to the context, because selectAlpn is given a raw
  // pointer to it and may run in any later handshake.
  struct Holder {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    std::string alpnWire;
  };
  auto holder = std::make_shared<Holder>();
  auto& ctx = holder->ctx;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  CaptureTrafficSecrets(ctx.native_handle());
  ErrorCode ec;
  // The chain is read leaf first. It is loaded before the key so that the pair can be compared
  // below.
  ctx.use_certificate_chain(asio::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return opensslError("tls: certificate", ec);
  ctx.use_private_key(asio::buffer(keyPem.data(), keyPem.size()), asio::ssl::context::pem, ec);
  if (ec) return opensslError("tls: private key", ec);
  // This call sets no ErrorCode, so the message comes from OpenSSL's queue, or is "unknown error"
  // when that is empty.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return opensslError("tls: private key does not match certificate");
  // Without a callback the server ignores the client's ALPN offer and the handshake proceeds.
  if (!alpn.empty()) {
    holder->alpnWire = AlpnWire(alpn);
    SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectAlpn, &holder->alpnWire);
  }
  // The context shares ownership of the holder, so the ALPN list lives as long as the context.
  return TlsContext(holder, &holder->ctx);
}

}  // namespace quelt::platform::net
