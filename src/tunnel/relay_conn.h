// The two-way copy loops that join a flow to its local end (or any two streams). A direction
// reads 4044 bytes, the payload of one Data frame, at a time while its source trickles, and
// whole runs of payloads while it streams (a flow cuts every write into frames of at most 4044
// bytes either way). The end of either direction closes both streams, which ends the other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/net/stream.h"

namespace quelt::tunnel {

// Copies both ways until one direction ends, closes a then b, and waits for the other direction.
boost::asio::awaitable<void> RelayConn(platform::net::Stream a, platform::net::Stream b);
// As RelayConn; closes the two streams only when `closeOnDone` is set.
boost::asio::awaitable<void> RelayConnEx(platform::net::Stream a, platform::net::Stream b,
                                         bool closeOnDone);

}  // namespace quelt::tunnel
