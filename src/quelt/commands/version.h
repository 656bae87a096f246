// The client's version and the `version` command.
#pragma once

#include <string>
#include <vector>

#include "quelt/commands/command.h"

namespace quelt::commands {

// Copied at start-up from the program's version string.
inline std::string Version;

// Prints Version; never reads a file.
void version(Command& cmd, const std::vector<std::string>& args);

}  // namespace quelt::commands
