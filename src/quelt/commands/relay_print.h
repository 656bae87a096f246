// The console report of a rule registration: the HTTP and TCP rules that the server accepted or
// refused, and the port maps of a relay server.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hubs/api_records.h"
#include "quelt/configuration.h"

namespace quelt::commands {

// Where the service explains domain verification.
extern const std::string domainVerificationURL;

void printTunHttps(const hubs::RelayResponse& resp, std::ostream& out = std::cout);
// `rules` are the configured port rules; results for ports without one are skipped.
void printTunPorts(const hubs::RelayResponse& resp,
                   const std::vector<std::shared_ptr<hubs::PortService>>& rules,
                   std::ostream& out = std::cout);
// Only an unmanaged configuration with port maps prints anything.
void printPortMaps(const Configuration& config, std::ostream& out = std::cout);

}  // namespace quelt::commands
