// The pre-run pipeline that every command touching the configuration runs before its handler:
// find and decode config.json into the process-wide configuration and stamp the client version.
#pragma once

#include "quelt/commands/command.h"

namespace quelt::commands {

// Wraps `f` in the pipeline; `connect` asks for the service ping of a managed configuration.
Handler initCommands(Handler f, bool connect);

// Pre-hook of inspect, http, tcp and shutdown: run the set-up when no configuration is found.
void autoConfHook(Command& cmd);

}  // namespace quelt::commands
