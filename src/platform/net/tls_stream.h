// TLS as a Stream, over TCP directly (one layer of type erasure on the hot path) or over any
// other Stream. The handshake helpers bound the handshake by a time limit and keep the context
// alive for as long as the stream lives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::net {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

using TlsContext = std::shared_ptr<asio::ssl::context>;

// Client handshake. `serverName` is sent as SNI unless it is an IP literal, and checked against
// the peer's certificate whenever the context verifies peers.
asio::awaitable<Result<Stream>> TlsClient(asio::ip::tcp::socket next, TlsContext context,
                                          std::string serverName,
                                          Duration timeout = kHandshakeTimeout);
asio::awaitable<Result<Stream>> TlsClient(Stream next, TlsContext context, std::string serverName,
                                          Duration timeout = kHandshakeTimeout);

// Server handshake with the context's certificate (or its SNI callback).
asio::awaitable<Result<Stream>> TlsServer(asio::ip::tcp::socket next, TlsContext context,
                                          Duration timeout = kHandshakeTimeout);
asio::awaitable<Result<Stream>> TlsServer(Stream next, TlsContext context,
                                          Duration timeout = kHandshakeTimeout);

// Wraps a TLS stream whose handshake the caller ran itself.
Stream WrapTls(asio::ssl::stream<asio::ip::tcp::socket> tls, TlsContext context);
Stream WrapTls(asio::ssl::stream<Stream> tls, TlsContext context);

// The protocol that ALPN selected, empty when none.
std::string NegotiatedAlpn(const Stream& stream);

}  // namespace quelt::platform::net
