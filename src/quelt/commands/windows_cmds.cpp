// `windows`: the client as a Windows service.
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitWindowsCmds() {
  WindowsCmd = NewCommand("windows", "Manage Windows services");
  WindowsCmd->SetRun(printUsage);

  auto install = NewCommand("install", "Install a Windows service for client (run as admin)");
  install->SetRun(initCommands(printUsage, false));
  WindowsCmd->AddCommand(install);

  auto uninstall = NewCommand("uninstall", "Uninstalls the Windows service (run as admin)");
  uninstall->SetRun(initCommands(printUsage, false));
  WindowsCmd->AddCommand(uninstall);

  auto start = NewCommand("start", "Starts the tunnel as Windows service");
  start->SetRun(initCommands(printUsage, true));
  WindowsCmd->AddCommand(start);
}

}  // namespace quelt::commands
