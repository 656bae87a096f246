// `check`: connectivity diagnostics.
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitCheckCmds() {
  CheckCmd = NewCommand("check", "Performs client and networks checks to help diagnose issues");
  CheckCmd->SetRun(initCommands(printUsage, true));
}

}  // namespace quelt::commands
