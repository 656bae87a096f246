/*
 * Shifts a time by its own zone offset and splits the sum into date and clock fields with integer
 * arithmetic, so the host's time zone plays no part.
 */
#include "quelt/commands/table_time.h"

#include <chrono>

#include "platform/format.h"

namespace quelt::commands {

std::string tableTime(const vadrel::encoding::json::Time& t) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t local = t.UnixSeconds() + t.Offset();
  // Rounds down, because C++ division truncates toward zero: a local value of -1 gives day -1 and
  // second 86399.
  std::int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  std::int64_t secs = local - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return platform::Sprintf("%s %d %02d:%02d %04d", months[static_cast<unsigned>(ymd.month()) - 1],
                           static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60,
                           static_cast<int>(ymd.year()));
}

}  // namespace quelt::commands
