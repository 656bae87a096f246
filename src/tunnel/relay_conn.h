// The two-way copy loops that join a flow to its local end (or any two streams). Each direction
// reads at most 4044 bytes at a time, the payload of one Data frame, so one read becomes at
// most one frame. The end of either direction closes both streams, which ends the other.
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
