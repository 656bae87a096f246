// Child processes: run to their end in the foreground with the parent's standard streams (the
// hand-over to a stored newer client) or quietly with a time limit (the check run of a
// downloaded client), or left running in the background (a quick tunnel's --exec).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quelt::platform::process {

struct ChildExit {
  bool exited = false;  // ended by itself; else killed by `signal`
  int status = -1;      // exit status when exited
  int signal = 0;

  bool Success() const { return exited && status == 0; }
  // "exit status 3", "signal: killed".
  std::string Text() const;
};

// Runs `program` with `args` (argv[1...]) and the parent's standard streams and waits for it.
// While it runs, interrupt and quit signals from the terminal reach the child only.
Result<ChildExit> RunForeground(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with its standard streams on /dev/null in a process group of its own, and ends
// the whole group: when the child has ended (what it left running goes too), once `limit` has
// passed, or when this process ends through Exit first. With `output`, its standard error and
// output go there instead (the first 4 KiB).
Result<ChildExit> RunQuiet(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit, std::string* output = nullptr);

// Starts `program` (looked up in PATH) with `args` and its standard streams on /dev/null, and
// leaves it running; gives its process id.
Result<int> StartBackground(const std::string& program, const std::vector<std::string>& args);
// Kills a child that StartBackground started and reaps it.
void KillBackground(int pid);

}  // namespace quelt::platform::process
