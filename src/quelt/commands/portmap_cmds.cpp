// `ports map`: local ports mapped to services behind the server.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitPortMapCmds() {
  PortsCmd = NewCommand("ports", "Map local ports to distributed services");
  PortsCmd->SetRun(printUsage);

  auto map = NewCommand("map [local-port]",
                        "Map a local port to a service behind a tunnel or an external one");
  StringVar(*map, mapTransport, "transport", "tcp", "transport protocol: TCP, UDP");
  StringVar(*map, mapDestination, "destination", "", "host destination, IP or hostname");
  IntVar(*map, mapPort, "port", 0, "service port");
  map->SetRun(initCommands(printUsage, false));

  auto ls = NewCommand("ls", "List all port mappings");
  ls->SetRun(initCommands(printUsage, false));
  map->AddCommand(ls);

  auto rm = NewCommand("rm [local-port]", "Remove a port mapping");
  rm->SetRun(initCommands(printUsage, false));
  map->AddCommand(rm);

  PortsCmd->AddCommand(map);
}

}  // namespace quelt::commands
