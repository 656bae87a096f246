// Outbound TCP connections with a time limit over name resolution and connect together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::net {

inline constexpr std::chrono::seconds kDialTimeout{10};

// Connects to host:port (a name, an IP literal, or an IPv6 literal in brackets), trying each
// resolved address in turn. Errors read "dial tcp host:port: <reason>".
asio::awaitable<Result<Stream>> Dial(std::string host, std::uint16_t port,
                                     Duration timeout = kDialTimeout);

// The same, handing back the socket itself (for TLS straight over TCP).
asio::awaitable<Result<asio::ip::tcp::socket>> DialSocket(std::string host, std::uint16_t port,
                                                          Duration timeout = kDialTimeout);

}  // namespace quelt::platform::net
