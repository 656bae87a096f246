// `policy`: the allowed and blocked destinations of policy.json, and the check that the commands
// making rules run against it.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/console/console.h"
#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/policy_check.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/records_status.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tree.h"
#include "quelt/configuration.h"
#include "quelt/modules/policy/policy.h"
#include "quelt/modules/policy/rules.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

constexpr const char* hostViolation =
    "\nWarning: traffic destination violates policy, exiting...\n";
constexpr const char* portViolation = "\nWarning: destination port violates policy, exiting...\n";
// Shared by `policy show` and `policy reset`, which test the loaded `policies` pointer and then
// return normally, so having no policy is not a failure.
constexpr const char* noPolicies = "Warning: no policies set, skipping...\n";

// Lists what the pre-run loaded, allowed entries before blocked ones and hosts before ports within
// each. A host row carries port 0 and a port row an empty host: allowing one host and port 443
// gives ("Allow", host, 0) and then ("Allow", "", 443).
void showPolicy(Command&, const std::vector<std::string>&) {
  if (!policies) {
    std::cout << noPolicies;
    return;
  }
  TableRecords rows;
  for (const auto& host : policies->Destinations.Allowed)
    rows.Emplace<policyRule>("Allow", host, 0);
  for (int port : policies->Ports.Allowed) rows.Emplace<policyRule>("Allow", "", port);
  for (const auto& host : policies->Destinations.Blocked)
    rows.Emplace<policyRule>("Block", host, 0);
  for (int port : policies->Ports.Blocked) rows.Emplace<policyRule>("Block", "", port);
  // A policy file can load and still hold four empty lists; then not even the heading is printed.
  if (rows.empty()) return;
  std::cout << "Policies:\n";
  rows.Print();
  std::cout << "\n";
}

// Deletes the policy file itself after a confirmation. The question repeats until the trimmed,
// lower-cased answer is exactly "y" or "n": " Y " counts as yes, while "yes" or an empty line asks
// again.
void resetPolicy(Command&, const std::vector<std::string>&) {
  if (!policies) {
    std::cout << noPolicies;
    return;
  }
  for (;;) {
    std::cout << "\nRemove existing policies [y/n]: " << std::flush;
    auto line = platform::console::ReadLine();
    // A failed read has to end the process here, since the loop has no other way out than an
    // answer.
    if (!line) exitWithError("Error: internal error - " + line.error().text() + "\n");
    const std::string answer = platform::AsciiLower(platform::TrimSpace(*line));
    if (answer == "y") {
      std::error_code ec;
      // `remove` returns false with a clear `ec` when the file is already gone, and that counts as
      // done. Only false together with an error code is a failure.
      if (!std::filesystem::remove(policyPath, ec) && ec)
        exitWithError("Error: internal error - " + ec.message() + "\n");
      std::cout << "\nDone\n";
      return;
    }
    // Declining ends with status 1, so a calling script can tell it from a completed reset.
    if (answer == "n") platform::process::Exit(1);
  }
}

// `allow add|rm` and `block add|rm`: one destination host or one port per call.
enum class List { Allowed, Blocked };

// Common body of the four add and rm handlers: `list` picks the allowed or blocked side and `add`
// the direction. It edits a fresh copy read from disk and writes that back; the `policies` loaded
// by the pre-run stay as they were.
void editPolicy(Command& cmd, List list, bool add) {
  if (!policyDestination.empty() && dstPort != 0) {
    std::cout << "This command uses a destination or port, not both\n";
    cmd.PrintUsage();
    return;
  }
  checkPortFlag("dstport", dstPort);
  // With neither flag given the command ends silently, before the lock is taken or the file
  // touched.
  if (policyDestination.empty() && dstPort < 1) return;
  // Read again under the edit lock: a policy change made since this command started is kept.
  auto lock = LockConfigurationEdits(configuration().ConfigPath);
  // `lock` lives until the function returns, so the load, the change and the save below all happen
  // while it is held. Keep any new step that reads or writes the policy inside that span.
  if (!lock) exitSaveFailed(lock.error());
  policy::Policy edited;
  std::error_code ec;
  // Without a policy file `edited` starts empty, so the first `add` creates the file.
  if (std::filesystem::exists(policyPath, ec)) {
    // A file that does not load stops the edit, because saving over it would lose the entries it
    // holds.
    auto current = policy::Load(policyPath);
    if (!current) exitSaveFailed(current.error());
    edited = std::move(*current);
  }
  // These references serve the removals only. Additions go through the Allow and Block methods of
  // the policy types, so that a rule those methods keep is not bypassed by a direct push into the
  // list.
  auto& hosts = list == List::Allowed ? edited.Destinations.Allowed : edited.Destinations.Blocked;
  auto& ports = list == List::Allowed ? edited.Ports.Allowed : edited.Ports.Blocked;
  if (!policyDestination.empty()) {
    if (add) {
      list == List::Allowed ? edited.Destinations.Allow(policyDestination)
                            : edited.Destinations.Block(policyDestination);
    } else {
      // Both the argument and each stored entry are normalised before they are compared, so an
      // entry written in another spelling of the same host is found too. Every match is erased,
      // duplicates included.
      const std::string host = policy::NormalizeHost(policyDestination);
      std::erase_if(hosts, [&](const std::string& e) { return policy::NormalizeHost(e) == host; });
    }
  } else if (add) {
    list == List::Allowed ? edited.Ports.Allow(dstPort) : edited.Ports.Block(dstPort);
  } else {
    // Removes every copy of the port: erasing 80 from {80, 443, 80} leaves {443}.
    std::erase(ports, dstPort);
  }
  platform::RemoveStaleTemporaries(policyPath);
  // The success message below is reached only after the save worked.
  if (auto r = policy::Save(policyPath, edited); !r) exitSaveFailed(r.error());
  const char* name = list == List::Allowed ? "allow" : "block";
  std::cout << (add ? Sprintf("\nAdded rule to %s policy\n", name)
                    : Sprintf("\nRemoved rule from %s policy\n", name));
}

void allowAdd(Command& cmd, const std::vector<std::string>&) {
  editPolicy(cmd, List::Allowed, true);
}
void allowRemove(Command& cmd, const std::vector<std::string>&) {
  editPolicy(cmd, List::Allowed, false);
}
void blockAdd(Command& cmd, const std::vector<std::string>&) {
  editPolicy(cmd, List::Blocked, true);
}
void blockRemove(Command& cmd, const std::vector<std::string>&) {
  editPolicy(cmd, List::Blocked, false);
}

// Builds one add or rm command. All four bind the same two variables, which works because one
// command runs per process. The defaults "" and 0 are the values editPolicy reads as "not given",
// so change them together.
std::shared_ptr<Command> policyEntryCmd(const std::string& use, const std::string& shortHelp,
                                        Handler run) {
  auto cmd = NewCommand(use, shortHelp);
  StringVar(*cmd, policyDestination, "destination", "", "hostname or IP address for destination");
  IntVar(*cmd, dstPort, "dstport", 0, "port on destination host");
  cmd->SetRun(initCommands(std::move(run), false));
  return cmd;
}

}  // namespace

namespace {

// Returns only when nothing was refused. The other cases have no `break` because exitWithError
// ends the process.
void exitIfRefused(const policy::RuleCheck& check) {
  using Refused = policy::RuleCheck::Refused;
  switch (check.refused) {
    case Refused::Nothing:
      return;
    case Refused::Host:
      exitWithError(hostViolation);
    case Refused::Port:
      exitWithError(portViolation);
    // The rule's upstream URL could not be parsed, so its destination cannot be compared with the
    // policy; that refuses the rule as well.
    case Refused::UpstreamURL:
      exitWithError(
          Sprintf("Error: could not parse upstream URL to validate policy - %s\n", check.reason));
  }
}

}  // namespace

// `policies` is set by loadPolicy during the pre-run, so the calling command has to be wrapped in
// initCommands. When this returns, the rule may be saved.
void enforcePolicies(const hubs::HttpService& rule) {
  if (policies) exitIfRefused(policy::CheckHttpRule(*policies, rule));
}

void enforcePolicies(const hubs::PortService& rule) {
  if (policies) exitIfRefused(policy::CheckPortRule(*policies, rule));
}

// The group commands `policy`, `allow` and `block` only print their usage; the leaves do the work,
// wrapped in the pre-run without the service ping.
void InitPolicyCmds() {
  PolicyCmd = NewCommand("policy", "Manage policy for traffic rules");
  PolicyCmd->SetRun(printUsage);

  auto show = NewCommand("show", "Show traffic policies");
  show->SetRun(initCommands(showPolicy, false));
  PolicyCmd->AddCommand(show);

  auto reset = NewCommand("reset", "Remove all policies");
  reset->SetRun(initCommands(resetPolicy, false));
  PolicyCmd->AddCommand(reset);

  auto allow = NewCommand("allow", "Manage policy to allow traffic");
  allow->SetRun(printUsage);
  allow->AddCommand(
      policyEntryCmd("add", "Add policy to allow destination host or port", allowAdd));
  allow->AddCommand(policyEntryCmd("rm", "Remove destination or port", allowRemove));
  PolicyCmd->AddCommand(allow);

  auto block = NewCommand("block", "Manage policy to block traffic");
  block->SetRun(printUsage);
  block->AddCommand(
      policyEntryCmd("add", "Add policy to block destination host or port", blockAdd));
  block->AddCommand(policyEntryCmd("rm", "Remove destination or port policy", blockRemove));
  PolicyCmd->AddCommand(block);
}

}  // namespace quelt::commands
