// `ports map`: local ports mapped to services behind the server (self-hosted servers only).
#include <algorithm>
#include <iostream>
#include <memory>

#include "platform/format.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/records_tcp.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// Reads the process-wide configuration, so it is meaningful only after the pre-run has decoded the
// file.
void requireUnmanaged() {
  if (!configuration().Unmanaged)
    exitWithError("Error: this feature is only available on unmanaged (Talvik) servers.\n");
}

// Adds or replaces the mapping of one local port. The checks come first and end in usage or an
// exit, so nothing is saved for a rejected call.
void portMap(Command& cmd, const std::vector<std::string>& args) {
  if (mapPort <= 0 || args.empty()) return cmd.PrintUsage();
  requireUnmanaged();
  const int local = leadingInt(args.front());
  // The two ends of the port range are answered differently: 0 or less prints the usage, while
  // 70000 passes here and ends with the range error below.
  if (local <= 0) return cmd.PrintUsage();
  if (mapTransport != "tcp") exitWithError("Warning: 'tcp' transport is only supported.\n");
  checkPortFlag("port", mapPort);
  if (local > 65535) exitWithError(Sprintf("Error: invalid local port %d (1-65535)\n", local));

  auto map = std::make_shared<hubs::PortMap>();
  map->ListenPort = local;
  map->Transport = mapTransport;
  map->Destination = mapDestination;
  map->DstPort = mapPort;
  refuseUnworkable(*map);

  // This is only a notice, taken from the configuration as loaded; the replacement itself happens
  // in the edit below.
  for (const auto& m : configuration().PortMaps)
    if (m && m->ListenPort == local)
      std::cout << Sprintf("Warning: existing portmap entry for '%d' will be overwritten.\n\n",
                           local);
  auto saved = saveConfiguration([&](Configuration& c) {
    // Removing first makes the new rule take the place of an old one on the same local port
    // instead of standing beside it.
    c.RemovePortMapping(map);
    c.SetPortMapping(map);
  });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  std::cout << "Added local port map rule\n";
}

void portList(Command&, const std::vector<std::string>&) {
  requireUnmanaged();
  TableRecords rows;
  // Entries of PortMaps can be null, hence the test before each dereference here and in the other
  // loops.
  for (const auto& m : configuration().PortMaps)
    if (m) rows.Emplace<portMapRecord>(*m);
  rows.Print();
}

void removeMapping(Command& cmd, const std::vector<std::string>& args) {
  requireUnmanaged();
  // Like its sibling `ports map`, it needs the port as its argument.
  if (args.empty()) return cmd.PrintUsage();
  const int local = leadingInt(args.front());
  if (local < 1 || local > 65535) exitWithError("Error: pass in a valid port\n");
  auto& maps = configuration().PortMaps;
  // An unknown port gives a warning and a normal return, and the configuration is not rewritten.
  if (std::none_of(maps.begin(), maps.end(),
                   [&](const auto& m) { return m && m->ListenPort == local; })) {
    std::cout << Sprintf("Warning: mapping for local port %d not found\n", local);
    return;
  }
  // Only ListenPort is filled in: the local port alone identifies the mapping to remove, so its
  // destination need not be given.
  auto key = std::make_shared<hubs::PortMap>();
  key->ListenPort = local;
  auto saved = saveConfiguration([&](Configuration& c) { c.RemovePortMapping(key); });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  std::cout << "Removed port mapping\n";
}

}  // namespace

// `ls` and `rm` hang below `map`, so they are called as `ports map ls` and `ports map rm 8080`,
// while `ports map 8080` runs portMap. The `--port` default of 0 is what portMap takes as missing
// and answers with the usage.
void InitPortMapCmds() {
  PortsCmd = NewCommand("ports", "Map local ports to distributed services");
  PortsCmd->SetRun(printUsage);

  auto map = NewCommand("map [local-port]",
                        "Map a local port to a service behind a tunnel or an external one");
  StringVar(*map, mapTransport, "transport", "tcp", "transport protocol: TCP, UDP");
  StringVar(*map, mapDestination, "destination", "", "host destination, IP or hostname");
  IntVar(*map, mapPort, "port", 0, "service port");
  map->SetRun(initCommands(portMap, false));

  auto ls = NewCommand("ls", "List all port mappings");
  ls->SetRun(initCommands(portList, false));
  map->AddCommand(ls);

  auto rm = NewCommand("rm [local-port]", "Remove a port mapping");
  rm->SetRun(initCommands(removeMapping, false));
  map->AddCommand(rm);

  PortsCmd->AddCommand(map);
}

}  // namespace quelt::commands
