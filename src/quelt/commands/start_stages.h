// The preparations of `start` that come with the set-up and check commands: unattended set-up
// from the environment and the DNS check before Let's Encrypt. Each is called at its place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace quelt::commands {

// True when the environment asks for an unattended set-up against a relay server.
bool initAutoConfVars();
// Runs that set-up; its error's text is printed before the process exits.
Result<void> autoConfigureTun();
// Checks that the domains of the HTTP rules with automatic certificates point at the server,
// asking their own name servers; warns with a table when one does not.
boost::asio::awaitable<Result<void>> checkDNSForLE();

}  // namespace quelt::commands
