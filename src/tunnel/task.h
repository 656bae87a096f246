// Completion handler for the engine's detached tasks: nothing escapes a task unlogged.
#pragma once

#include <exception>
#include <string>

#include "platform/error_log.h"
#include "platform/format.h"

namespace quelt::tunnel {

inline auto LogTaskEnd(const char* task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      platform::LogError(platform::Sprintf("[tunnel] %s failed: %s", task, x.what()));
    } catch (...) {
      platform::LogError(platform::Sprintf("[tunnel] %s failed", task));
    }
  };
}

}  // namespace quelt::tunnel
