// What the values of a rule must be for the client to serve it at all: checked wherever rules
// are made (the rule commands, the quick tunnels, the management API), before anything is
// stored, registered or served.
#pragma once

#include <string>
#include <string_view>

#include "hubs/http_service.h"
#include "hubs/port_map.h"
#include "hubs/port_service.h"
#include "platform/error.h"

namespace quelt::hubs {

// No text holds CR, LF or NUL (the certificate and key are left out: in a management-API request
// they carry file contents); an upstream URL is an absolute http or https URL with a host, as the
// reverse proxy dials it; a redirect URL is one too (see RedirectOrigin).
Result<void> CheckRuleValues(const HttpService& rule);
// No text holds CR, LF or NUL.
Result<void> CheckRuleValues(const PortService& rule);
Result<void> CheckRuleValues(const PortMap& map);

// The "scheme://host[:port]" that a URL redirect sends visitors to: the scheme (http or https,
// lower-cased) and host of `url`, its path and query dropped.
Result<std::string> RedirectOrigin(std::string_view url);

}  // namespace quelt::hubs
