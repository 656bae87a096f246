// The addresses of the tunnel's server host as `info` and the set-up's closing text show them:
// the last IPv4 and the last IPv6 address of a system lookup.
#pragma once

#include <string>

namespace quelt::commands {

struct ServerAddresses {
  std::string v4 = "<nil>";  // "<nil>" when there is none
  std::string v6 = "<nil>";
};

// A host that carries a port is looked up without it; a failed lookup gives no addresses.
ServerAddresses lookupServerAddresses(const std::string& serverHost);

}  // namespace quelt::commands
