// `start`: prepares the process (set-up from the environment, profiling, logging, signals,
// keep-alive and reconnect settings, DNS check, default rule, single instance) and then runs the
// connection loop until the attempt bound is reached or a signal ends the process.
#pragma once

#include <string>
#include <vector>

#include "quelt/commands/command.h"

namespace quelt::commands {

void startTun(Command& cmd, const std::vector<std::string>& args);

}  // namespace quelt::commands
