// `gateway`: the local HTTP/S serving gateway's ports.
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

// Stores both gateway ports in the configuration, and reports success only once the save has gone
// through. The two flags have non-zero defaults, so only an explicit --http=0 together with
// --tls=0 meets the first refusal; a single zero gets past it to the port checks.
void enableHTTPGateway(Command&, const std::vector<std::string>&) {
  if (gatewayHTTP == 0 && gatewayTLS == 0)
    exitWithError("Warning: a valid HTTP *or* TLS listening port must be provided.\n");
  checkPortFlag("http", gatewayHTTP);
  checkPortFlag("tls", gatewayTLS);
  auto saved = saveConfiguration([](Configuration& c) {
    // The whole gateway entry is replaced, not merged: "enable --http=8080" stores 8080 and 443,
    // even if an earlier run had saved another TLS port.
    c.Gateway = GatewayConfig{gatewayHTTP, gatewayTLS};
  });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  std::cout << "Enabled HTTP/S Gateway\n";
}

void disableHTTPGateway(Command&, const std::vector<std::string>&) {
  // Dropping the entry forgets both ports, so a later enable starts again from its flag defaults.
  auto saved = saveConfiguration([](Configuration& c) { c.Gateway.reset(); });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  std::cout << "Disabled HTTP/S Gateway\n";
}

}  // namespace

void InitGatewayCmds() {
  GatewayCmd = NewCommand("gateway", "Manage the local HTTP/S serving gateway");
  GatewayCmd->SetRun(printUsage);

  auto enable = NewCommand(
      "enable", "Enable serving local HTTP/S sites, other requests forwarded to Talvik Gateway");
  // These defaults must match the initial values in flags.h, because the binding writes them into
  // the variables at once.
  IntVar(*enable, gatewayHTTP, "http", 80, "listening port for HTTP traffic");
  IntVar(*enable, gatewayTLS, "tls", 443, "listening port for HTTPS traffic)");
  enable->SetRun(initCommands(enableHTTPGateway, false));
  GatewayCmd->AddCommand(enable);

  auto disable = NewCommand("disable", "Disable the local HTTP/S serving gateway");
  disable->SetRun(initCommands(disableHTTPGateway, false));
  GatewayCmd->AddCommand(disable);
}

}  // namespace quelt::commands
