/*
 * Cancellation is kept in a State that copies of a context share, so Cancel on one copy ends them
 * all; a context without a State is the background one and never ends. OnCancel parks callbacks
 * there, and the first Cancel takes them out and runs them in its own thread. The mutex guards the
 * State but is never held while a callback runs.
 */
#include "pellory/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace quelt::pellory {

struct Context::State {
  std::mutex mu;
  bool done = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

Error Canceled() {
  return Error(std::string(kContextCanceled));
}

bool IsCanceled(const Error& e) {
  // Looks at every link of the cause chain, so a cancellation wrapped in further errors is still
  // recognised.
  for (const Error* c = &e; c; c = c->cause())
    if (c->text() == kContextCanceled) return true;
  return false;
}

Context Context::Background() {
  return Context();
}

Context Context::WithCancel() {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

void Context::Cancel() const {
  if (!state_) return;
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    // Setting done and emptying the table under one lock means a racing OnCancel either gets in
    // before the swap or sees done and runs its callback itself.
    run.swap(state_->callbacks);
  }
  // Outside the lock: a callback may take itself back or look at the context.
  for (auto& [id, fn] : run) fn();
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      std::uint64_t id = state_->next++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

Context Context::WithAttemptCounter() const {
  Context c = *this;
  c.attempts_ = std::make_shared<std::atomic<int>>(0);
  return c;
}

}  // namespace quelt::pellory
