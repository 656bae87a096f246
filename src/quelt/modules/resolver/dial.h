// Local dials of the resolvers: the substitute client port of in-process connections and TCP
// connections to a rule's destination.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/error.h"
#include "platform/net/stream.h"

namespace quelt::resolver {

// 1024 to 65535, drawn anew for every flow.
int randomPort();

// A TCP connection to "host:port" (IPv6 literals in brackets) within 10 s.
boost::asio::awaitable<Result<platform::net::Stream>> getConnection(std::string hostport);

}  // namespace quelt::resolver
