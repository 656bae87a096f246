// The server-API client of the current tunnel session (`hc`), replaced by each pass of the run
// loop and read by the keep-alive, the pool upkeep and the signal task; loads and stores are
// atomic, so a reader sees either the old or the new client.
#pragma once

#include <memory>

#include "hubs/client.h"

namespace quelt::commands {

std::shared_ptr<hubs::Client> sessionClient();
void setSessionClient(std::shared_ptr<hubs::Client> client);

}  // namespace quelt::commands
