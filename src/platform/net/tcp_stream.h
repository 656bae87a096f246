// A connected TCP socket as a Stream. close() shuts the socket down at once (safe from any
// thread; pending operations end with an error); the descriptor itself goes with the last handle.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/net/stream.h"

namespace quelt::platform::net {

// Takes over a connected socket and turns Nagle's algorithm off, as interactive traffic wants.
Stream MakeTcpStream(asio::ip::tcp::socket socket);

// The same connection served from `executor` instead: a TCP stream nobody has used yet moves its
// socket there (so a flow and its local end share one shard); any other stream is returned as is.
// Other handles of a moved stream are left with a closed socket.
Stream MoveToExecutor(Stream stream, const asio::any_io_executor& executor);

// Shuts a socket down for reading and writing without touching Asio's per-socket state, which
// makes it safe while another thread has operations pending on it.
void ShutdownSocket(asio::ip::tcp::socket& socket);

}  // namespace quelt::platform::net
