// The policy applied to whole rules, wherever rules are made (commands, quick tunnels, the
// management API): every place a rule makes the client connect to must pass.
#pragma once

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "quelt/modules/policy/policy.h"

namespace quelt::policy {

// The destination with its port and with its TLS pass-through port, and the host and port of
// the upstream URL (an upstream URL that does not parse is refused).
bool AcceptHttpRule(const Policy& policy, const hubs::HttpService& rule);
// The destination with its destination port.
bool AcceptPortRule(const Policy& policy, const hubs::PortService& rule);

}  // namespace quelt::policy
