// Completion handler for the engine's detached tasks: nothing escapes a task unlogged.
#pragma once

#include <exception>
#include <string>

#include "quelt/modules/trace/trace.h"

namespace quelt::tunnel {

inline auto LogTaskEnd(const char* task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      trace::Errorf("[tunnel] %s failed: %s", task, x.what());
    } catch (...) {
      trace::Errorf("[tunnel] %s failed", task);
    }
  };
}

}  // namespace quelt::tunnel
