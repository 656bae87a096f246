// `tunnel http rm`, `ls` and the `tunnel http firewall` group.
#include <algorithm>
#include <iostream>
#include <memory>

#include "platform/ascii.h"
#include "platform/format.h"
#include "quelt/commands/firewall_edit.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/records_http.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// The firewall commands take the domain exactly as typed.
std::shared_ptr<hubs::HttpService> findRule(const std::string& domain) {
  // The comparison is exact, and `http add` stores names in lower case: "Example.com" finds no
  // rule saved as "example.com". The result shares ownership with the configuration, so changes
  // made through it reach the stored rule. Null means no match.
  for (const auto& r : configuration().Https)
    if (r && r->Domain == domain) return r;
  return nullptr;
}

// Unlike the firewall commands, this one lowercases the typed name before it compares.
void httpRemove(Command& cmd, const std::vector<std::string>&) {
  if (ruleDomain.empty()) return cmd.PrintUsage();
  const std::string domain = platform::AsciiLower(ruleDomain);
  auto saved = saveConfiguration([&](Configuration& c) {
    // Every rule with this domain goes, and null entries are skipped. With no match the list stays
    // as it was, but the configuration is saved all the same and no message appears.
    std::erase_if(c.Https, [&](const auto& r) { return r && r->Domain == domain; });
  });
  if (!saved) exitSaveFailed(saved.error());
}

void httpList(Command&, const std::vector<std::string>&) {
  TableRecords rows;
  for (const auto& r : configuration().Https)
    if (r) rows.Emplace<httpRecord>(*r);
  rows.Print();
}

// Common body of allow and drop. Domain and network are required; the sequence number is not, and
// is handed on as 0 when the flag is absent.
void editHttpFwRule(Command& cmd, const std::string& action) {
  if (ruleDomain.empty() || fwNetwork.empty()) return cmd.PrintUsage();
  auto rule = findRule(ruleDomain);
  if (!rule)
    exitWithError(Sprintf("Error: domain %s was not found in http traffic rules\n", ruleDomain));
  // The list is passed by reference from the live configuration, so the helper edits the rule in
  // place before saving.
  addFirewallRuleAndSave(rule->Firewall, action, fwNetwork, fwSeq);
}

void allowHttpFwRule(Command& cmd, const std::vector<std::string>&) {
  editHttpFwRule(cmd, "allow");
}
void dropHttpFwRule(Command& cmd, const std::vector<std::string>&) {
  editHttpFwRule(cmd, "drop");
}

void listHttpFwRules(Command&, const std::vector<std::string>&) {
  TableRecords rows;
  for (const auto& r : configuration().Https)
    if (r)
      for (const auto& fw : r->Firewall) rows.Emplace<httpFirewall>(r->Domain, fw);
  rows.Print();
}

void remHttpFwRule(Command& cmd, const std::vector<std::string>&) {
  // Removal needs a domain plus either a sequence number of at least 1 or --all. "--seq=0" alone
  // is the same as no number and prints the usage.
  if (ruleDomain.empty() || (fwSeq < 1 && !removeAll)) return cmd.PrintUsage();
  auto rule = findRule(ruleDomain);
  // An unknown domain is passed on as a null list, where editHttpFwRule ends the program itself.
  removeFirewallRuleAndSave(rule ? &rule->Firewall : nullptr, fwSeq, removeAll);
}

// `allow` and `drop` differ only in the action they add.
std::shared_ptr<Command> fwEditCmd(const std::string& use, const std::string& domainHelp,
                                   Handler run) {
  // Both commands bind the same three variables with the same defaults. That works because one
  // command runs per process and each binding resets the variable to an identical value.
  auto cmd = NewCommand(use, "Adds new firewall to be applied on traffic to HTTP service");
  StringVar(*cmd, ruleDomain, "domain", "", domainHelp);
  IntVar(*cmd, fwSeq, "seq", 0, "sequenced order the rule should be applied");
  StringVar(*cmd, fwNetwork, "network", "", "network or host to apply in CIDR notation");
  cmd->SetRun(initCommands(std::move(run), false));
  return cmd;
}

}  // namespace

// Adds to tunnelHttpCmd, which InitHttpAddCmds creates, so that function must have run before this
// one.
void InitHttpCmds() {
  auto rm = NewCommand("rm", "Remove HTTP/S traffic rule");
  StringVar(*rm, ruleDomain, "domain", "", "domain name to remove");
  rm->SetRun(initCommands(httpRemove, false));
  tunnelHttpCmd->AddCommand(rm);

  auto ls = NewCommand("ls", "List all HTTP/S traffic rules");
  ls->SetRun(initCommands(httpList, false));
  tunnelHttpCmd->AddCommand(ls);

  auto firewall = NewCommand("firewall", "Manage rules to restrict traffic to HTTP services");
  firewall->SetRun(printUsage);

  firewall->AddCommand(fwEditCmd("allow", "domain name to apply firewall rule", allowHttpFwRule));
  firewall->AddCommand(fwEditCmd("drop", "domain name to drop firewall rule", dropHttpFwRule));

  auto fwLs = NewCommand("ls", "List all firewall rules for HTTP services");
  fwLs->SetRun(initCommands(listHttpFwRules, false));
  firewall->AddCommand(fwLs);

  auto fwRm = NewCommand("rm", "Remove HTTP firewall rule");
  StringVar(*fwRm, ruleDomain, "domain", "", "domain name to remove firewall rule");
  IntVar(*fwRm, fwSeq, "seq", 0, "sequence number of rule to remove");
  // The variable is shared with another command's --all, so its default has to stay false in both
  // places.
  BoolVar(*fwRm, removeAll, "all", false, "remove all rules associated to domain");
  fwRm->SetRun(initCommands(remHttpFwRule, false));
  firewall->AddCommand(fwRm);

  tunnelHttpCmd->AddCommand(firewall);
}

}  // namespace quelt::commands
