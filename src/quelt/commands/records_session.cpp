/*
 * Turns a session into a table: tunSession supplies the cells, sessionUptime picks the unit for
 * one of them, and printTunSession prints the single row and flushes it.
 */
#include "quelt/commands/records_session.h"

#include "platform/format.h"
#include "quelt/commands/table_time.h"

namespace quelt::commands {

using platform::Sprintf;

std::string sessionUptime(std::chrono::nanoseconds uptime) {
  // Cut to whole seconds before the unit is chosen: 59.9 s gives "59 secs", while 3599 s is still
  // below an hour and rounds to "60.0 mins".
  std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  double secs = static_cast<double>(s);
  if (s < 60) return Sprintf("%d secs", s);
  if (s < 3600) return Sprintf("%.1f mins", secs / 60);
  if (s < 86400) return Sprintf("%.1f hours", secs / 3600);
  return Sprintf("%.1f days", secs / 86400);
}

std::vector<std::string> tunSession::RowData() const {
  return {Host, tableTime(Established), sessionUptime(Uptime), Version, OS, Arch};
}

void printTunSession(const std::optional<hubs::TunSession>& session, std::ostream& out) {
  if (!session) return;
  TableRecords records;
  records.Emplace<tunSession>(*session);
  out << records.String() << '\n' << std::flush;
}

}  // namespace quelt::commands
