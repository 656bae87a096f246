// What `start` settles from its flags and the configuration before the first connection attempt:
// the reconnect bound and wait, the keep-alive interval, the rule served when none is configured
// and the port rules that are registered with the server.
#pragma once

#include <iostream>
#include <memory>
#include <vector>

#include "hubs/port_service.h"
#include "quelt/configuration.h"

namespace quelt::commands {

inline constexpr int defaultReconnectInterval = 30;
inline constexpr int defaultReconnectAttempts = 20;
inline constexpr int defaultKeepalive = 45;
inline constexpr int minKeepalive = 15;

// Settles reconnectInterval and reconnectAttempts; the "reconnection" record fills in for flags
// left at their defaults.
void setupReconnectOptions(const Configuration& config, std::ostream& out = std::cout);
// Settles keepaliveInterval: free (at least 15 s) on unmanaged servers, 45 s on managed ones.
void setupKeepalive(const Configuration& config, std::ostream& out = std::cout);

// A managed configuration with no HTTP rule and no complete port rule serves its own hostname
// (in memory only). True when the rule was added.
bool addDefaultRule(Configuration& config);

// The port rules registered with the server: those with a destination and a public port.
std::vector<std::shared_ptr<hubs::PortService>> relayPortRules(const Configuration& config);

}  // namespace quelt::commands
