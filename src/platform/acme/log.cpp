/*
 * Keeps the sink behind one mutex that stays locked while a line is delivered, so a Logger must
 * not log or call SetLogger itself.
 */
#include "platform/acme/log.h"

#include <mutex>

namespace quelt::platform::acme {

namespace {
std::mutex loggerMu;
Logger& logger() {
  static Logger l;
  return l;
}
}  // namespace

Logger SetLogger(Logger l) {
  std::lock_guard lock(loggerMu);
  std::swap(logger(), l);
  return l;
}

void LogLine(std::string_view line) {
  std::lock_guard lock(loggerMu);
  if (logger()) logger()(line);
}

}  // namespace quelt::platform::acme
