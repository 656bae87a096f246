// SIGPIPE is ignored process-wide: a write to a pipe or socket whose reader has gone fails with
// EPIPE instead of ending the process (a console whose reader went away, a stray kill -PIPE).
// A child process started later must get the default disposition back, as exec keeps it.
#pragma once

namespace quelt::platform::signals {

void IgnoreBrokenPipe();

}  // namespace quelt::platform::signals
