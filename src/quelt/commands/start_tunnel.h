// The connection loop that `start`, the quick tunnels and the service run: log in to the server,
// build the traffic engine of one session, register the rules, keep the session alive, tear it
// down when the server ends it, and reconnect, up to the attempt bound counted over the run.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <memory>
#include <string>

#include "tunnel/conn_pool.h"

namespace quelt::commands {

// The session's pool, shared with a signal task that releases it on shutdown.
struct PoolSlot {
  std::atomic<std::shared_ptr<tunnel::ConnPool>> pool;
};

// Returns when the attempt bound is reached or, with --reconnect off, after the first session
// that the server ended. `connPool` may be null; each pass stores its pool there.
boost::asio::awaitable<void> startTunnel(std::shared_ptr<PoolSlot> connPool);

// "Jan 2, 2006 @ 15:04": the local time of a reconnect message.
std::string reconnectTime(const std::tm& local);

}  // namespace quelt::commands
