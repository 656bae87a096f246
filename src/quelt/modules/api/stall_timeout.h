// A stream whose reads and writes may not stay pending forever: one that waits longer than its
// limit closes the stream. Bounds the management API's connections, whose requests come from
// the far end of the tunnel (a body that never ends, a next request that never comes).
#pragma once

#include "platform/net/stream.h"
#include "platform/net/watchdog.h"

namespace quelt::api {

platform::net::Stream WithStallTimeout(platform::net::Stream inner, platform::net::Duration limit);

}  // namespace quelt::api
