// `domain`: built with its flags but attached to no parent.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

void listDomains(Command&, const std::vector<std::string>&) {}
void verifyDomain(Command&, const std::vector<std::string>&) {}

}  // namespace

// Both subcommands are wrapped by initCommands before they are set to run, while `domain` on its
// own only prints its usage.
void InitDomainCmds() {
  DomainCmd = NewCommand("domain", "Manage and verify domain names");
  DomainCmd->SetRun(printUsage);

  auto ls = NewCommand("ls", "List all domains associated to your account");
  // Registered on `ls` alone, not on `domain` or `verify`.
  BoolVar(*ls, domainPending, "pending", false, "show pending domain verification only");
  ls->SetRun(initCommands(listDomains, true));
  // AddCommand takes the subcommand after its flag and run function are in place.
  DomainCmd->AddCommand(ls);

  auto verify = NewCommand("verify", "Request a domain ownership verification token");
  verify->SetRun(initCommands(verifyDomain, true));
  DomainCmd->AddCommand(verify);
}

}  // namespace quelt::commands
