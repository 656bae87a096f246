// Program entry: builds the command tree and executes the one command the command line names.
#include "platform/process/exit.h"
#include "platform/signals/broken_pipe.h"
#include "quelt/commands/service.h"
#include "quelt/commands/tree.h"
#include "quelt/commands/version.h"

namespace {
constexpr const char* programVersion = "v0.14.1";
}

int main(int argc, char** argv) {
  using namespace quelt::commands;
  quelt::platform::signals::IgnoreBrokenPipe();
  Version = programVersion;
  auto root = NewCommand("quelt", "quelt is the client application for " + ServiceDomain);
  root->SetRun(printUsage);
  // Has to come before the loop: AddCommand dereferences the pointers listed there.
  Init(*root);
  for (const auto& cmd :
       {CheckCmd, ConfigureCmd, InspectCmd, PolicyCmd, PortsCmd, ProxiesCmd, GatewayCmd,
        ShutdownCmd, HttpCmd, TcpCmd, TunnelCmd, StartCmd, EditCmd, UnmanagedCmd, UpdateCmd})
    root->AddCommand(cmd);
  // WindowsCmd may be null, which AddCommand cannot take.
  if (WindowsCmd) root->AddCommand(WindowsCmd);
  Execute(*root, argc, argv);
  // Reached once the command's handler has returned; a parse error or --help has already ended the
  // process inside Execute.
  quelt::platform::process::Exit(0);
}
