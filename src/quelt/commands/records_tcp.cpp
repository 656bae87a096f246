/*
 * Formats port rules, their firewall rules and port maps as text cells, in the column order of
 * each type's kHeaders.
 */
#include "quelt/commands/records_tcp.h"

#include "platform/format.h"
#include "quelt/commands/table_cells.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

}  // namespace

// Port is the public side and DstPort the side that traffic is forwarded to, so the two numbers
// must not be swapped.
std::vector<std::string> tcpRecord::RowData() const {
  return {Sprintf("%d", Rule.Port), orDashes(Rule.Destination), Sprintf("%d", Rule.DstPort)};
}

std::vector<std::string> tcpFirewall::RowData() const {
  return {Sprintf("%d", Rule.Sequence), Sprintf("%d", Port), Rule.Action, Rule.Network};
}

std::vector<std::string> tcpInactiveRecord::RowData() const {
  return {Sprintf("%d", Rule.Port), Message};
}

std::vector<std::string> portMapRecord::RowData() const {
  return {Sprintf("%d", Map.ListenPort), Map.Transport, orDashes(Map.Destination),
          Sprintf("%d", Map.DstPort)};
}

}  // namespace quelt::commands
