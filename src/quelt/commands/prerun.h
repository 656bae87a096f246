// The pre-run pipeline that every command touching the configuration runs before its handler:
// find and decode config.json into the process-wide configuration and stamp the client version.
#pragma once

#include <functional>
#include <string>

#include "quelt/commands/command.h"

namespace quelt::commands {

// Wraps `f` in the pipeline; `connect` asks for the service ping of a managed configuration.
Handler initCommands(Handler f, bool connect);
// The same with the ping asked for only when `connect` says so once the configuration is read.
Handler initCommandsConnectingIf(Handler f, std::function<bool()> connect);

// Prints `text` as it stands and ends the process with status 1: every "Error: ..." of the
// pipeline.
[[noreturn]] void fail(const std::string& text);

// Pre-hook of inspect, http, tcp and shutdown: run the set-up when no configuration is found.
void autoConfHook(Command& cmd);

}  // namespace quelt::commands
