// The completion token of coroutines that take errors as values:
// `auto [ec, n] = co_await stream.async_read_some(buffers, tuple);`
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelt::platform {

inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quelt::platform
