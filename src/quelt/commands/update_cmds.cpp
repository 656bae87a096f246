// `update` and its sub-commands: client releases in the update store.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitUpdateCmds() {
  UpdateCmd = NewCommand("update", "Check and manage software updates to the client program");
  BoolVar(*UpdateCmd, updateForce, "force", false,
          "ignore versions and save latest as a newer release");
  BoolVar(*UpdateCmd, updateEnable, "enable", false, "use the updated executable");
  UpdateCmd->SetRun(initCommands(printUsage, true));

  auto enable =
      NewCommand("enable", "Use the latest version of client listed in the configuration file");
  enable->SetRun(initCommands(printUsage, false));
  UpdateCmd->AddCommand(enable);

  auto disable =
      NewCommand("disable", "Use the installed version of the client (local updates intact)");
  disable->SetRun(initCommands(printUsage, false));
  UpdateCmd->AddCommand(disable);

  auto rm = NewCommand(
      "rm", "Remove local copies of updated executables from disk and configuration file");
  rm->SetRun(initCommands(printUsage, false));
  UpdateCmd->AddCommand(rm);
}

}  // namespace quelt::commands
