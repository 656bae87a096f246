// The one way the process ends while engine threads may run: flush what must reach disk or the
// terminal, then _exit, so no static destructor races a running thread.
#pragma once

#include <functional>

namespace quelt::platform::process {

// Registers a hook run by Exit before the process ends (log files register their flush here).
void AtExit(std::function<void()> hook);

[[noreturn]] void Exit(int status);

}  // namespace quelt::platform::process
