// `edit`: rename the tunnel on the service (managed) or on its relay server (unmanaged, where
// the tunnel's hostname can change too).
#pragma once

#include <string>
#include <vector>

#include "quelt/commands/command.h"

namespace quelt::commands {

void editTun(Command& cmd, const std::vector<std::string>& args);

}  // namespace quelt::commands
