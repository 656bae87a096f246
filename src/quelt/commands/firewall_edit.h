// The firewall steps that the HTTP and the TCP rule commands share: adding a rule at a sequence
// position and removing one by position.
#pragma once

#include <string>

#include "hubs/fw_rule.h"
#include "platform/error.h"

namespace quelt::commands {

// Adds an `action` rule for `network` (which must be a CIDR prefix; it is kept as typed): at
// position `seq` when above 0, moving later rules up, else appended with the next free number.
Result<void> addFirewallRule(hubs::FwRuleList& list, const std::string& action,
                             const std::string& network, int seq);

// Empties the list with `all`, else removes the rule at 1-based position `seq` and renumbers the
// rest; false when the position lies beyond the list.
bool removeFirewallRule(hubs::FwRuleList& list, int seq, bool all);

// The two firewall commands on the list of a rule held by the configuration: the edit is saved at
// once; a refused network or a failed save ends the process with status 1. A removal at a
// position beyond the list, or without a list, prints the not-found line instead.
void addFirewallRuleAndSave(hubs::FwRuleList& list, const std::string& action,
                            const std::string& network, int seq);
void removeFirewallRuleAndSave(hubs::FwRuleList* list, int seq, bool all);

}  // namespace quelt::commands
