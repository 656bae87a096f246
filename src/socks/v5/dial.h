// The SOCKS5 client handshake: CONNECT without authentication on an open connection. Replies are
// read by their exact length, so bytes the destination sends right after the reply (a
// server-first banner) stay unread on the connection for whoever uses it next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/net/stream.h"

namespace quelt::socks::v5 {

// Sent as the destination when none is given: a name that stands for no destination.
inline constexpr std::string_view kNoDestination = "none.talvik.internal";

// Runs the greeting and the CONNECT to destination:port, each exchange bounded by `timeout`
// (the connection is closed when it passes). On success the connection carries the data to and
// from the destination.
boost::asio::awaitable<Result<void>> Dial(platform::net::Stream conn, std::string_view destination,
                                          std::uint16_t port,
                                          std::chrono::steady_clock::duration timeout);

}  // namespace quelt::socks::v5
