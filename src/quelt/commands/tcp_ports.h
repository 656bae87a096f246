// The port steps of `tunnel tcp` that the quick `tcp` tunnel uses too: a port obtained from the
// server becomes a new port rule of the configuration.
#pragma once

#include <memory>

#include "hubs/port_service.h"
#include "platform/error.h"

namespace quelt::commands {

// Logs in to the server with the tunnel's key, allocates a port, appends a port rule for it and
// saves the configuration; the session is logged out on every way out. Runs the calls to their
// end on the command layer's own context, so it is called from a command handler.
Result<std::shared_ptr<hubs::PortService>> allocatePort();

// The port of the first port rule without a destination; 0 when none.
int getFreePort();
// The port of the first port rule; 0 without any.
int getPort();

}  // namespace quelt::commands
