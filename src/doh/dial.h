// TCP connections to "host:port" with the host resolved over DNS-over-HTTPS first, falling back
// to the system resolver when that lookup gives no address. Fits the HTTP client's dialler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"

namespace quelt::doh {

// `timeout` bounds the TCP connect, as the caller's context would.
boost::asio::awaitable<Result<platform::net::Stream>> DialContext(
    std::string network, std::string address,
    platform::net::Duration timeout = platform::net::kDialTimeout);

boost::asio::awaitable<Result<platform::net::Stream>> Dial(std::string network,
                                                           std::string address);

// Dial in the shape of the HTTP client's dialler.
platform::http::Dialer HttpDialer();

}  // namespace quelt::doh
