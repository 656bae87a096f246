/*
 * Builds the whole command tree before a command line is run: it registers the flags that hold for
 * every command, adds two small commands and then calls the group builders. Their order matters,
 * because some builders attach to commands that earlier ones create.
 */
#include "quelt/commands/tree.h"

#include "quelt/commands/flags.h"
#include "quelt/commands/info_cmd.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/service.h"
#include "quelt/commands/version.h"

namespace quelt::commands {

void Init(Command& root) {
  hostPort = HostPort;
  // A plain pointer without ownership, so the root must outlive its users.
  program = &root;
  root.AddPersistentString("config", configPath, "", "path to configuration file");
  root.AddPersistentBool("is-updated", isUpdated, false,
                         "indicates an updated binary is being executed", /*hidden=*/true);

  auto info = NewCommand("info", "Prints information about the tunnel and client");
  info->SetRun(initCommands(showInfo, false));
  root.AddCommand(info);
  auto ver = NewCommand("version", "Prints version of the client");
  ver->SetRun(version);
  root.AddCommand(ver);

  InitConfigureCmds();
  InitDomainCmds();
  // Creates TunnelCmd, which InitTcpCmds dereferences; it has to stay ahead of that call.
  InitTunnelCmds();
  InitHttpAddCmds();
  InitHttpCmds();
  InitTcpCmds();
  InitInspectCmds();
  InitSimpleCmds();
  InitNetworkCmds();
  InitCheckCmds();
  InitShutdownCmds();
  InitUpdateCmds();
  InitPolicyCmds();
  InitGatewayCmds();
  InitProxiesCmds();
  InitPortMapCmds();
  InitUnmanagedCmds();
  InitWindowsCmds();
}

}  // namespace quelt::commands
