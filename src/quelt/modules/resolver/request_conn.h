// A client connection whose first bytes were already consumed by the local gateway: reads give
// back those bytes (a TLS ClientHello or a request head) before they go on to the live
// connection. Writes, close and addresses are the live connection's.
#pragma once

#include <string>

#include "platform/net/stream.h"

namespace quelt::resolver {

// Gives `consumed` first, then the live connection.
platform::net::Stream newRequestConnWithBytes(platform::net::Stream conn, std::string consumed);

}  // namespace quelt::resolver
