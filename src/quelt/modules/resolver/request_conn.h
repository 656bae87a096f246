// A client connection whose first bytes were already consumed by the local gateway: reads give
// back those bytes (a TLS ClientHello), or the re-serialised request the gateway parsed, before
// they go on to the live connection. Writes, close and addresses are the live connection's.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/net/stream.h"

namespace quelt::resolver {

// Replays `request` in HTTP/1.1 wire form (a task writes it into an in-memory pipe), then the
// live connection.
Result<platform::net::Stream> newRequestConn(platform::net::Stream conn,
                                             std::shared_ptr<platform::http::Request> request);
// Gives `consumed` first, then the live connection.
platform::net::Stream newRequestConnWithBytes(platform::net::Stream conn, std::string consumed);

// The head of `request` as it goes on the wire: request line, Host, the other headers, and the
// framing of its body (its length, or chunked when unknown).
std::string requestHead(const platform::http::Request& request);

}  // namespace quelt::resolver
