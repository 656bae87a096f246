// `tunnel tcp`: allocated ports, their forwarding rules and firewall rules.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

// `allow` and `drop` differ only in the action they add.
std::shared_ptr<Command> fwEditCmd(const std::string& use) {
  auto cmd = NewCommand(use, "Adds new firewall to be applied on traffic to port");
  IntVar(*cmd, edgePort, "port", 0, "port assigned by edge server");
  IntVar(*cmd, fwSeq, "seq", 0, "sequenced order the rule should be applied");
  StringVar(*cmd, fwNetwork, "network", "", "network or host to apply in CIDR notation");
  cmd->SetRun(initCommands(printUsage, false));
  return cmd;
}

}  // namespace

void InitTcpCmds() {
  auto tcp = NewCommand("tcp", "Manage TCP traffic rules");
  tcp->SetRun(printUsage);

  auto allocate = NewCommand("allocate", "Allocates new port assignment for TCP traffic");
  allocate->SetRun(initCommands(printUsage, true));
  tcp->AddCommand(allocate);

  auto forward =
      NewCommand("forward", "Forwards traffic from port assignment to destination and port");
  IntVar(*forward, edgePort, "port", 0, "assigned port on edge server");
  StringVar(*forward, destination, "destination", "", "host or address to forward connections to");
  IntVar(*forward, dstPort, "dstport", 0, "port on destination host");
  forward->SetRun(initCommands(printUsage, false));
  tcp->AddCommand(forward);

  auto clear = NewCommand("clear", "Clears the traffic rule from port assignment");
  IntVar(*clear, edgePort, "port", 0, "clear TCP traffic rule for port on edge server");
  BoolVar(*clear, removeAll, "all", false, "clear all TCP traffic rules");
  clear->SetRun(initCommands(printUsage, false));
  tcp->AddCommand(clear);

  auto ls = NewCommand("ls", "List all TCP traffic rules");
  ls->SetRun(initCommands(printUsage, false));
  tcp->AddCommand(ls);

  auto release = NewCommand("release", "Releases port assignment");
  IntVar(*release, edgePort, "port", 0, "Port assigned by edge server");
  release->SetRun(initCommands(printUsage, true));
  tcp->AddCommand(release);

  auto firewall = NewCommand("firewall", "Manage rules to restrict traffic to port services");
  firewall->SetRun(printUsage);

  firewall->AddCommand(fwEditCmd("allow"));
  firewall->AddCommand(fwEditCmd("drop"));

  auto fwLs = NewCommand("ls", "List all firewall rules for TCP port services");
  fwLs->SetRun(initCommands(printUsage, false));
  firewall->AddCommand(fwLs);

  auto fwRm = NewCommand("rm", "Remove tcp firewall rule");
  IntVar(*fwRm, edgePort, "port", 0, "port to remove firewall rule");
  IntVar(*fwRm, fwSeq, "seq", 0, "sequence number of rule to remove");
  BoolVar(*fwRm, removeAll, "all", false, "remove all rules associated to port");
  fwRm->SetRun(initCommands(printUsage, false));
  firewall->AddCommand(fwRm);

  tcp->AddCommand(firewall);
  TunnelCmd->AddCommand(tcp);
}

}  // namespace quelt::commands
