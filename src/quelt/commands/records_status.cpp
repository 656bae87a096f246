/*
 * Formats the cells of four status tables, in the column order of each type's kHeaders.
 */
#include "quelt/commands/records_status.h"

#include "platform/format.h"
#include "quelt/commands/table_cells.h"
#include "quelt/commands/table_time.h"

namespace quelt::commands {

using platform::Sprintf;

std::vector<std::string> certLE::RowData() const {
  return {Domain, State, tableTime(Expiry)};
}

// A port of 0 or less is shown as "--" instead of a number.
std::vector<std::string> policyRule::RowData() const {
  return {Action, orDashes(Host), Port > 0 ? Sprintf("%d", Port) : "--"};
}

std::vector<std::string> regionRecord::RowData() const {
  return {Sprintf("%d", Index), Region};
}

// The division is between integers, so 1,999,999 ns shows as 1.
std::vector<std::string> checkRecord::RowData() const {
  return {TestName, Sprintf("%d", Duration.count() / 1000000), Result, Value};
}

}  // namespace quelt::commands
