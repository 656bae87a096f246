// `shutdown`: retire a managed tunnel and its configuration file.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitShutdownCmds() {
  ShutdownCmd = NewCommand("shutdown", "Shutdown the tunnel and remove client configuration");
  BoolVar(*ShutdownCmd, shutdownRemove, "rm", false, "delete tunnel and related data");
  ShutdownCmd->SetPreRun(autoConfHook);
  ShutdownCmd->SetRun(initCommands(printUsage, true));
}

}  // namespace quelt::commands
