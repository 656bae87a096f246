/*
 * Edits firewall rule lists, in memory or together with a save of the configuration. The saving
 * functions work on a copy and move it into the configuration's list inside saveConfiguration, so
 * a refused edit leaves that list untouched.
 */
#include "quelt/commands/firewall_edit.h"

#include <iostream>

#include "platform/format.h"
#include "platform/net/host_checks.h"
#include "quelt/commands/rule_edit.h"

namespace quelt::commands {

Result<void> addFirewallRule(hubs::FwRuleList& list, const std::string& action,
                             const std::string& network, int seq) {
  // Parsed only to refuse bad input; the rule stores the text as typed.
  if (auto cidr = platform::net::ParseCIDR(network); !cidr) return cidr.error();
  if (seq > 0) {
    // Insert returns a new list, so on an error the given one is unchanged.
    auto inserted = list.Insert(seq, hubs::FwRule{seq, action, network});
    if (!inserted) return inserted.error();
    list = std::move(*inserted);
    return platform::ok();
  }
  auto next = list.Max();
  if (!next) return next.error();
  list.push_back(hubs::FwRule{*next, action, network});
  return platform::ok();
}

bool removeFirewallRule(hubs::FwRuleList& list, int seq, bool all) {
  if (all) {
    list.clear();
    return true;
  }
  // Positions run from 1 to the list's length: with three rules, 0 and 4 are refused.
  if (seq < 1 || seq > list.Len()) return false;
  list = list.Remove(seq);
  return true;
}

void addFirewallRuleAndSave(hubs::FwRuleList& list, const std::string& action,
                            const std::string& network, int seq) {
  hubs::FwRuleList edited = list;
  if (auto r = addFirewallRule(edited, action, network, seq); !r)
    exitWithError(platform::Sprintf("Error: %s\n", r.error()));
  auto saved = saveConfiguration([&](Configuration&) { list = std::move(edited); });
  if (!saved) exitSaveFailed(saved.error());
}

void removeFirewallRuleAndSave(hubs::FwRuleList* list, int seq, bool all) {
  hubs::FwRuleList edited = list ? *list : hubs::FwRuleList{};
  // The null check comes first, so a missing list gives the not-found line even with `all`, and
  // the list is dereferenced below only when it exists.
  if (!list || !removeFirewallRule(edited, seq, all)) {
    std::cout << platform::Sprintf("Firewall rule with sequence number '%d' not found\n", seq);
    return;
  }
  auto saved = saveConfiguration([&](Configuration&) { *list = std::move(edited); });
  if (!saved) exitSaveFailed(saved.error());
}

}  // namespace quelt::commands
