// `tunnel http rm`, `ls` and the `tunnel http firewall` group.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

// `allow` and `drop` differ only in the action they add.
std::shared_ptr<Command> fwEditCmd(const std::string& use, const std::string& domainHelp) {
  auto cmd = NewCommand(use, "Adds new firewall to be applied on traffic to HTTP service");
  StringVar(*cmd, ruleDomain, "domain", "", domainHelp);
  IntVar(*cmd, fwSeq, "seq", 0, "sequenced order the rule should be applied");
  StringVar(*cmd, fwNetwork, "network", "", "network or host to apply in CIDR notation");
  cmd->SetRun(initCommands(printUsage, false));
  return cmd;
}

}  // namespace

void InitHttpCmds() {
  auto rm = NewCommand("rm", "Remove HTTP/S traffic rule");
  StringVar(*rm, ruleDomain, "domain", "", "domain name to remove");
  rm->SetRun(initCommands(printUsage, false));
  tunnelHttpCmd->AddCommand(rm);

  auto ls = NewCommand("ls", "List all HTTP/S traffic rules");
  ls->SetRun(initCommands(printUsage, false));
  tunnelHttpCmd->AddCommand(ls);

  auto firewall = NewCommand("firewall", "Manage rules to restrict traffic to HTTP services");
  firewall->SetRun(printUsage);

  firewall->AddCommand(fwEditCmd("allow", "domain name to apply firewall rule"));
  firewall->AddCommand(fwEditCmd("drop", "domain name to drop firewall rule"));

  auto fwLs = NewCommand("ls", "List all firewall rules for HTTP services");
  fwLs->SetRun(initCommands(printUsage, false));
  firewall->AddCommand(fwLs);

  auto fwRm = NewCommand("rm", "Remove HTTP firewall rule");
  StringVar(*fwRm, ruleDomain, "domain", "", "domain name to remove firewall rule");
  IntVar(*fwRm, fwSeq, "seq", 0, "sequence number of rule to remove");
  BoolVar(*fwRm, removeAll, "all", false, "remove all rules associated to domain");
  fwRm->SetRun(initCommands(printUsage, false));
  firewall->AddCommand(fwRm);

  tunnelHttpCmd->AddCommand(firewall);
}

}  // namespace quelt::commands
