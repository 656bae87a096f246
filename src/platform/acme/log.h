// Where the ACME client's progress lines go: one process-wide destination, unset (lines dropped)
// until the program's log opens its ACME file and installs itself.
#pragma once

#include <functional>
#include <string_view>

#include "platform/format.h"

namespace quelt::platform::acme {

using Logger = std::function<void(std::string_view line)>;

// Replaces the destination (empty: drop the lines).
void SetLogger(Logger logger);
void LogLine(std::string_view line);

template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Sprintf(fmt, args...));
}

}  // namespace quelt::platform::acme
