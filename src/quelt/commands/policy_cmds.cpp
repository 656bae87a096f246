// `policy`: the allowed and blocked destinations of policy.json.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

std::shared_ptr<Command> policyEntryCmd(const std::string& use, const std::string& shortHelp) {
  auto cmd = NewCommand(use, shortHelp);
  StringVar(*cmd, policyDestination, "destination", "", "hostname or IP address for destination");
  IntVar(*cmd, dstPort, "dstport", 0, "port on destination host");
  cmd->SetRun(initCommands(printUsage, false));
  return cmd;
}

}  // namespace

void InitPolicyCmds() {
  PolicyCmd = NewCommand("policy", "Manage policy for traffic rules");
  PolicyCmd->SetRun(printUsage);

  auto show = NewCommand("show", "Show traffic policies");
  show->SetRun(initCommands(printUsage, false));
  PolicyCmd->AddCommand(show);

  auto reset = NewCommand("reset", "Remove all policies");
  reset->SetRun(initCommands(printUsage, false));
  PolicyCmd->AddCommand(reset);

  auto allow = NewCommand("allow", "Manage policy to allow traffic");
  allow->SetRun(printUsage);
  allow->AddCommand(policyEntryCmd("add", "Add policy to allow destination host or port"));
  allow->AddCommand(policyEntryCmd("rm", "Remove destination or port"));
  PolicyCmd->AddCommand(allow);

  auto block = NewCommand("block", "Manage policy to block traffic");
  block->SetRun(printUsage);
  block->AddCommand(policyEntryCmd("add", "Add policy to block destination host or port"));
  block->AddCommand(policyEntryCmd("rm", "Remove destination or port policy"));
  PolicyCmd->AddCommand(block);
}

}  // namespace quelt::commands
