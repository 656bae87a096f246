/*
 * Turns a number of seconds into short text in the largest unit it reaches, so 5400 gives "1.5
 * hrs".
 */
#include "ferrovane/uptime.h"

#include "platform/format.h"

namespace quelt::ferrovane {

std::string UptimeText(std::int64_t seconds) {
  const auto u = static_cast<double>(seconds);
  if (seconds < 60) return platform::Sprintf("%d secs", seconds);
  // Rounding follows the choice of unit: 3599 seconds gives "60.0 min".
  if (seconds < 3600) return platform::Sprintf("%.1f min", u / 60);
  if (seconds < 86400) return platform::Sprintf("%.1f hrs", u / 3600);
  return platform::Sprintf("%.1f days", u / 86400);
}

}  // namespace quelt::ferrovane
