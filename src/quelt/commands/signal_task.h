// The signal task of a tunnel command: on the first interrupt or termination signal it shuts the
// client down gracefully (release the pool, log out of the server, write the profiles), waits 2 s
// and ends the process with status 0.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "quelt/commands/start_tunnel.h"

namespace quelt::commands {

// Installs the handler now and serves it from a task; `connPool` may be null (start has none).
void startSignalTask(const boost::asio::any_io_executor& ex, std::shared_ptr<PoolSlot> connPool);

}  // namespace quelt::commands
