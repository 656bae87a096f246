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
