// The server half of `configure`: the region menu and the join of a random usable server of the
// chosen region, whose server key and host go into the configuration.
#pragma once

#include <string>

#include "platform/error.h"
#include "quelt/configuration.h"

namespace quelt::commands {

// Authenticates with the record's key, asks for the region at the console and joins a server.
Result<void> setupNetworkServer(Configuration& config);
// Joins a random usable server of the named region.
Result<void> setupServerWithRegion(Configuration& config, const std::string& region);

}  // namespace quelt::commands
