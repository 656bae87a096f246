// Where the service's web API lives, as the command layer names it.
#pragma once

#include <string>

namespace quelt::commands {

// The service's domain, named in the root's help and in messages about the service.
inline const std::string ServiceDomain = "ferrovane.io";
// The service's web-API address, host:port.
inline const std::string HostPort = "api.ferrovane.io:443";
// The address the pre-run splits and hands to the service client (Init copies HostPort here).
inline std::string hostPort;

}  // namespace quelt::commands
