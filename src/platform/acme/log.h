// The one log sink of certificate work: the ACME client's lines and those of the certificate
// manager that drives it go to one process-wide destination, unset (lines dropped) until the
// program's log installs itself (acme.log) or a test reads them.
#pragma once

#include <functional>
#include <string_view>

#include "platform/format.h"

namespace quelt::platform::acme {

using Logger = std::function<void(std::string_view line)>;

// Replaces the destination (empty: drop the lines) and returns the previous one.
Logger SetLogger(Logger logger);
void LogLine(std::string_view line);

template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Sprintf(fmt, args...));
}

}  // namespace quelt::platform::acme
