// `network`: built with its flags but attached to no parent.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitNetworkCmds() {
  NetworkCmd = NewCommand("network", "Manage edge network setting");
  NetworkCmd->SetRun(printUsage);

  auto ls = NewCommand("ls", "List all available servers to join");
  BoolVar(*ls, debug, "debug", false, "connect to servers running beta releases");
  ls->SetRun(initCommands(printUsage, true));
  NetworkCmd->AddCommand(ls);

  auto join = NewCommand("join", "Select the edge server as source of tunnel traffic");
  StringVar(*join, serverName, "name", "", "hostname of the server");
  StringVar(*join, serverID, "id", "", "unique ID of the server");
  join->SetRun(initCommands(printUsage, true));
  NetworkCmd->AddCommand(join);
}

}  // namespace quelt::commands
