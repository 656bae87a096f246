// Error lines of the lower layers (an engine task that ended with an exception): they go to the
// sink the program installs, its trace log, so no layer reaches up to the program's logging.
// Until one is installed they are dropped.
#pragma once

#include <string_view>

namespace quelt::platform {

using LineSink = void (*)(std::string_view line);

void SetErrorLog(LineSink sink);
void LogError(std::string_view line);

}  // namespace quelt::platform
