// `start --profile`: a CPU profile of the run in "cpu.profile" (gperftools' sampling profiler) and,
// when it stops, a heap profile of what is still allocated in "mem.profile"; pprof reads both.
// The heap profiler needs gperftools' allocator, which a normal run does not use (glibc's gives a
// burst's memory back to the system), so a profiled start runs itself again with it preloaded.
#pragma once

namespace quelt::commands {

// Before anything of `start` runs: with --profile, replaces the process by the same command line
// under gperftools' allocator; returns when that is done already or cannot be done.
void relaunchForHeapProfile();
void startProfile();
// Writes and closes the files; a second call does nothing.
void stopProfile();

}  // namespace quelt::commands
