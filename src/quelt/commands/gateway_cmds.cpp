// `gateway`: the local HTTP/S serving gateway's ports.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitGatewayCmds() {
  GatewayCmd = NewCommand("gateway", "Manage the local HTTP/S serving gateway");
  GatewayCmd->SetRun(printUsage);

  auto enable = NewCommand(
      "enable", "Enable serving local HTTP/S sites, other requests forwarded to Talvik Gateway");
  IntVar(*enable, gatewayHTTP, "http", 80, "listening port for HTTP traffic");
  IntVar(*enable, gatewayTLS, "tls", 443, "listening port for HTTPS traffic)");
  enable->SetRun(initCommands(printUsage, false));
  GatewayCmd->AddCommand(enable);

  auto disable = NewCommand("disable", "Disable the local HTTP/S serving gateway");
  disable->SetRun(initCommands(printUsage, false));
  GatewayCmd->AddCommand(disable);
}

}  // namespace quelt::commands
