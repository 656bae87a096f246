// `start`: prepares the process (set-up from the environment, profiling, logging, signals,
// keep-alive and reconnect settings, DNS check, default rule, single instance) and then runs the
// connection loop until the attempt bound is reached or a signal ends the process.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "quelt/commands/command.h"

namespace quelt::commands {

void startTun(Command& cmd, const std::vector<std::string>& args);

// Whether the pre-run pings the service before `start`: not when the configuration is one that
// `start` is about to set up from the environment against a relay server, as it is no tunnel of
// the service.
bool startNeedsService();

// Set while `start` runs under the service manager: the service's stop callback takes the place
// of the signal task, and once the connection loop ends the process stays up, without a tunnel,
// until the service is stopped.
inline std::atomic<bool> runsAsService{false};

}  // namespace quelt::commands
