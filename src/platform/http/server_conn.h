// The keep-alive loop of one server connection (internal to the server).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "platform/http/request.h"
#include "platform/net/stream.h"

namespace quelt::platform::http {

class Server;

// Reads requests from `stream` and answers them through the server's handler until the
// connection ends, is hijacked, or a request asks to close it.
// `connValue` goes to every request of the connection.
boost::asio::awaitable<void> RunConnection(Server& server, net::Stream stream,
                                           std::optional<TlsState> tls,
                                           std::shared_ptr<void> connValue);

}  // namespace quelt::platform::http
