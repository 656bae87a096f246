// The one way the process ends while engine threads may run: flush what must reach disk or the
// terminal, then _exit, so no static destructor races a running thread.
#pragma once

#include <functional>

namespace quelt::platform::process {

// Registers a hook run by Exit before the process ends (log files register their flush here).
void AtExit(std::function<void()> hook);

// Ends the process; a status of 0 becomes 1 once NoteFailure has run.
[[noreturn]] void Exit(int status);

// An "Error: ..." line was printed but the command goes on: it must not end with status 0.
void NoteFailure();

}  // namespace quelt::platform::process
