// The destination policy check of the commands that make rules: a rule that the loaded
// policy.json refuses ends the process with status 1 before anything is written.
#pragma once

#include "hubs/http_service.h"
#include "hubs/port_service.h"

namespace quelt::commands {

// Nothing is checked without a loaded policy.
void enforcePolicies(const hubs::HttpService& rule);
void enforcePolicies(const hubs::PortService& rule);

}  // namespace quelt::commands
