// The signal task of a tunnel command: on the first interrupt, termination or hang-up signal
// (platform::signals::ShutdownSignals) it stops the run (nothing but the shutdown's lines is
// printed from then on, no new session starts), shuts the client down gracefully (release the
// pool, log out of the server within a short limit, write the profiles), waits 2 s and ends the
// process with status 0. A second signal ends the process at once with status 1.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "quelt/commands/start_tunnel.h"

namespace quelt::commands {

// What a quick tunnel adds around the shutdown: `first` runs before anything else (killing the
// --exec child), `afterLogout` once the server session is gone (closing the inspector).
struct ShutdownSteps {
  std::function<void()> first;
  std::function<void()> afterLogout;
};

// Installs the handler now and serves it from a task; `connPool` may be null (start has none).
void startSignalTask(const boost::asio::any_io_executor& ex, std::shared_ptr<PoolSlot> connPool,
                     ShutdownSteps steps = {});

}  // namespace quelt::commands
