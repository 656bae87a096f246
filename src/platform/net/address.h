// Host and port texts as the system writes them: "host:port", with IPv6 literals in brackets.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace quelt::platform::net {

// "host:port"; a host that contains a colon (an IPv6 literal) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// Splits "host:port", "[v6]:port" or ":port"; fails as "address X: missing port in address" and
// the like when the text has no port or is malformed. The port is returned as text, unchecked.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The endpoint as "ip:port"; IPv4-mapped IPv6 addresses are shown in their IPv4 form.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The socket's local or remote end as EndpointText gives it; empty when it has none.
std::string SocketAddress(const boost::asio::ip::tcp::socket& socket, bool local);

}  // namespace quelt::platform::net
