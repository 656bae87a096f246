// `proxies socks`: the local SOCKSv5 listener's port.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitProxiesCmds() {
  ProxiesCmd = NewCommand("proxies", "Manage proxies listeners");
  ProxiesCmd->SetRun(printUsage);

  auto socks = NewCommand("socks", "Manage the SOCKSv5 gateway");
  socks->SetRun(printUsage);

  auto listen = NewCommand("listen", "Setup port for SOCKSv5 listener");
  IntVar(*listen, socksPort, "port", 0, "listening port for SOCKSv5 repeater");
  listen->SetRun(initCommands(printUsage, false));
  socks->AddCommand(listen);

  auto rm = NewCommand("rm", "Remove the SOCKSv5 gateway");
  rm->SetRun(initCommands(printUsage, false));
  socks->AddCommand(rm);

  ProxiesCmd->AddCommand(socks);
}

}  // namespace quelt::commands
