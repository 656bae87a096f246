/*
 * Holds the stop actions of a request and runs them on the first Cancel. They run outside the
 * mutex, so an action may call back into the context without a deadlock.
 */
#include "platform/http/context.h"

namespace quelt::platform::http {

bool Context::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void Context::Cancel() {
  decltype(actions_) actions;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    actions.swap(actions_);
  }
  for (auto& a : actions)
    if (a) a();
}

std::size_t Context::OnDone(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      actions_.push_back(std::move(action));
      return actions_.size() - 1;
    }
  }
  action();
  return static_cast<std::size_t>(-1);
}

void Context::Forget(std::size_t id) {
  std::lock_guard lock(mutex_);
  // Clearing the slot instead of erasing it keeps the other ids valid. The -1 of a late OnDone
  // matches no slot.
  if (id < actions_.size()) actions_[id] = nullptr;
}

}  // namespace quelt::platform::http
