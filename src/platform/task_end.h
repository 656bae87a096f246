// Completion handler for a detached task of any layer: an exception that ends the task goes to
// the error log under the layer's and the task's name, so nothing escapes a task unlogged.
#pragma once

#include <exception>

#include "platform/error_log.h"
#include "platform/format.h"

namespace quelt::platform {

inline auto LogTaskEnd(const char* layer, const char* task) {
  return [layer, task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      LogError(Sprintf("[%s] %s failed: %s", layer, task, x.what()));
    } catch (...) {
      LogError(Sprintf("[%s] %s failed", layer, task));
    }
  };
}

}  // namespace quelt::platform
