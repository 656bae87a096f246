// The TLS server settings of a configuration: versions, groups, suites, ALPN and stapling.
#include <openssl/ssl.h>

#include "pellory/config.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_records.h"
#include "platform/openssl_ptr.h"

namespace quelt::pellory {

namespace {

struct AlpnList {
  std::string wire;
};

// The server's list goes first, so its order decides: a client offering both "acme-tls/1" and
// "http/1.1" gets "http/1.1". With no common protocol, NOACK lets the handshake go on without
// ALPN.
int selectServerAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                     const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* mine = static_cast<const AlpnList*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(
          &selected, outlen, reinterpret_cast<const unsigned char*>(mine->wire.data()),
          static_cast<unsigned>(mine->wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<platform::net::TlsContext> Config::TLSConfig() {
  struct Holder {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    AlpnList alpn;
  };
  // OpenSSL keeps only a raw pointer to the ALPN list, so list and context share one owner, which
  // is handed to the returned TlsContext.
  auto holder = std::make_shared<Holder>();
  SSL_CTX* ctx = holder->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Server preference is what gives the order of the suite lists below its effect.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  platform::net::CaptureTrafficSecrets(ctx);
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1)
    return Error("tls: " + platform::ssl::LastError("setting curve preferences failed"));
  // Both strings name the same six suites in a different order: AES-GCM is fast with hardware
  // support, ChaCha20 without it. SSL_CTX_set_cipher_list governs TLS 1.2 and older, so TLS 1.3
  // keeps its own suites.
  const char* aesFirst =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  const char* chachaFirst =
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
  if (SSL_CTX_set_cipher_list(ctx, platform::net::CpuHasAES() ? aesFirst : chachaFirst) != 1)
    return Error("tls: " + platform::ssl::LastError("setting cipher suites failed"));
  // No "h2": the in-process servers speak HTTP/1.1 only.
  holder->alpn.wire = platform::net::AlpnWire({"http/1.1", "acme-tls/1"});
  // Passes the address, not a copy: alpn must stay in place while the context can still handshake.
  SSL_CTX_set_alpn_select_cb(ctx, selectServerAlpn, &holder->alpn);
  platform::net::EnableOcspStapling(ctx);
  // The certificate of each handshake is chosen by the handshake's certificate callback, which
  // the TLS serving side installs on this context.
  return platform::net::TlsContext(holder, &holder->ctx);
}

}  // namespace quelt::pellory
