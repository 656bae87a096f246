// The short uptime text of servers and tunnels: seconds, minutes, hours or days.
#pragma once

#include <cstdint>
#include <string>

namespace quelt::ferrovane {

// "%d secs" below a minute, then "%.1f min", "%.1f hrs" and "%.1f days".
std::string UptimeText(std::int64_t seconds);

}  // namespace quelt::ferrovane
