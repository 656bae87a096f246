/*
 * Keeps the sink in an atomic that LogError loads once, so check and call agree.
 */
#include "platform/error_log.h"

#include <atomic>

namespace quelt::platform {

namespace {
std::atomic<LineSink> errorSink{nullptr};
}

void SetErrorLog(LineSink sink) {
  errorSink.store(sink);
}

void LogError(std::string_view line) {
  if (auto sink = errorSink.load()) sink(line);
}

}  // namespace quelt::platform
