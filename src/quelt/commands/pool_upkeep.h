// The pool upkeep task of one tunnel session: keeps the pool at the size the server granted at
// log-in by opening data connections, until the pool is released or the server refuses one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>

#include "hubs/client.h"
#include "tunnel/conn_pool.h"

namespace quelt::commands {

// How long a full pool waits before it looks again.
inline constexpr std::chrono::seconds poolFullWait{5};
// After a failed data connection the next attempt waits, doubling up to poolRetryMax, so an
// unreachable server is not hammered.
inline constexpr std::chrono::milliseconds poolRetryFirst{250};
inline constexpr std::chrono::seconds poolRetryMax{5};

boost::asio::awaitable<void> maintainPoolSize(std::shared_ptr<tunnel::ConnPool> cp,
                                              std::shared_ptr<hubs::Client> hc, std::int64_t size);

}  // namespace quelt::commands
