// The certificate manager's progress and failure lines. They go to one process-wide sink, which
// the program leaves unset (the lines are dropped) and tests set to read them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/format.h"

namespace quelt::pellory {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink (an empty one drops the lines) and returns the previous one.
LogSink SetLogSink(LogSink sink);
void LogLine(std::string_view line);

template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(platform::Sprintf(fmt, args...));
}

}  // namespace quelt::pellory
