// `start --profile`: a CPU profile of the run in "cpu.profile" (the sampling profiler of
// gperftools, read by pprof) and, when it stops, the allocator's statistics in "mem.profile"
// (glibc's malloc_info dump: the allocator in use keeps no per-call-site heap profile).
#pragma once

namespace quelt::commands {

void startProfile();
// Writes and closes the files; a second call does nothing.
void stopProfile();

}  // namespace quelt::commands
