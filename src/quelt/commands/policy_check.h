// The destination policy check of the commands that make rules: a destination that the loaded
// policy.json refuses ends the process with status 1 before anything is written.
#pragma once

#include <string>

namespace quelt::commands {

// Tests the host, the port and, when given, the host and port of the upstream URL; nothing
// without a loaded policy.
void enforcePolicies(const std::string& host, int port, const std::string& upstreamURL);
// The upstream URL's part of the check: its host, and its port or the scheme's default one.
void enforcePoliciesWithURL(const std::string& upstreamURL);

}  // namespace quelt::commands
