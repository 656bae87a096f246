// `info`: the tunnel's hostname and server with its addresses, then the configured HTTP rules,
// port rules and port maps as tables.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "quelt/commands/command.h"
#include "quelt/commands/server_addresses.h"
#include "quelt/configuration.h"

namespace quelt::commands {

void showInfo(Command& cmd, const std::vector<std::string>& args);

// The text that showInfo prints for `config` with the server's addresses.
std::string infoText(const Configuration& config, const ServerAddresses& addresses);

}  // namespace quelt::commands
