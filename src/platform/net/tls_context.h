// TLS contexts as the engine uses them: TLS 1.2 or newer, ALPN offered or accepted as given.
// Clients trust the system store (SSL_CERT_FILE and SSL_CERT_DIR override it, as OpenSSL does).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net/tls_stream.h"

namespace quelt::platform::net {

// Whether the processor has AES instructions: AES-GCM is then the fastest suite, else ChaCha20.
bool CpuHasAES();

// Client contexts offer TLS 1.3 suites in the order that is fastest on this processor: with AES
// instructions AES-128-GCM first (about 1.5x the speed of AES-256-GCM), else ChaCha20-Poly1305.
// A server that honours the client's order (OpenSSL's default) takes the first.
// A client context that verifies the peer against the system trust store.
TlsContext ClientTlsContext(const std::vector<std::string>& alpn = {"http/1.1"});
// A client context that accepts any peer certificate (for upstreams marked insecure).
TlsContext InsecureClientTlsContext(const std::vector<std::string>& alpn = {"http/1.1"});
// A server context with a PEM certificate chain and private key. When `alpn` is not empty the
// server selects the first of its protocols that the client offers, and no other.
Result<TlsContext> ServerTlsContext(std::string_view certChainPem, std::string_view keyPem,
                                    const std::vector<std::string>& alpn = {});

// OCSP stapling on a server context: a handshake whose client asks for the status gets the
// staple set on its connection, when one was set.
void EnableOcspStapling(SSL_CTX* ctx);
void SetOcspStaple(SSL* ssl, std::string_view der);

// ALPN protocol list in wire form (length-prefixed names).
std::string AlpnWire(const std::vector<std::string>& protocols);

}  // namespace quelt::platform::net
