/*
 * Keeps one process-wide sink behind a mutex, held during the sink's call, so a sink must not log
 * itself.
 */
#include "pellory/log.h"

#include <mutex>

namespace quelt::pellory {

namespace {
std::mutex sinkMu;
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

LogSink SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  std::swap(sink(), s);
  return s;
}

void LogLine(std::string_view line) {
  std::lock_guard lock(sinkMu);
  if (sink()) sink()(line);
}

}  // namespace quelt::pellory
