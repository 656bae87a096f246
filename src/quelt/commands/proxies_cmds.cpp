// `proxies socks`: the local SOCKSv5 listener's port.
#include <iostream>

#include "platform/format.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// Stores the listener's port; nothing is opened here. A missing `--port` leaves the default 0,
// which prints the usage.
void socksListen(Command& cmd, const std::vector<std::string>&) {
  if (socksPort < 1) return cmd.PrintUsage();
  if (!configuration().Unmanaged)
    exitWithError("Error: this feature is only available on unmanaged (Talvik) servers.\n");
  checkPortFlag("port", socksPort);
  // The whole Proxies value is replaced, so a second `listen` moves the listener to the new port
  // instead of adding one.
  auto saved = saveConfiguration([](Configuration& c) { c.Proxies = ProxiesConfig{socksPort}; });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  std::cout << Sprintf("SOCKSv5 will listen on port %d and forward to Talvik server\n", socksPort);
}

// Unlike `listen`, this does not ask for an unmanaged configuration, so a leftover entry can be
// removed after a change of server. Without an entry the reset changes nothing.
void socksRemove(Command&, const std::vector<std::string>&) {
  auto saved = saveConfiguration([](Configuration& c) { c.Proxies.reset(); });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  std::cout << "SOCKSv5 listener removed\n";
}

}  // namespace

// `proxies` and `socks` only print usage; `listen` and `rm` run behind the pre-run, without the
// service ping.
void InitProxiesCmds() {
  ProxiesCmd = NewCommand("proxies", "Manage proxies listeners");
  ProxiesCmd->SetRun(printUsage);

  auto socks = NewCommand("socks", "Manage the SOCKSv5 gateway");
  socks->SetRun(printUsage);

  auto listen = NewCommand("listen", "Setup port for SOCKSv5 listener");
  IntVar(*listen, socksPort, "port", 0, "listening port for SOCKSv5 repeater");
  listen->SetRun(initCommands(socksListen, false));
  socks->AddCommand(listen);

  auto rm = NewCommand("rm", "Remove the SOCKSv5 gateway");
  rm->SetRun(initCommands(socksRemove, false));
  socks->AddCommand(rm);

  ProxiesCmd->AddCommand(socks);
}

}  // namespace quelt::commands
