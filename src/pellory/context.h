// The cancellation scope of certificate work, shared by every task of one operation: ending it
// wakes every sleep and wait that watches it. It also carries the attempt counter of the retry
// loop, which the issuer reads to learn that it is being retried.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace quelt::pellory {

inline constexpr std::string_view kContextCanceled = "context canceled";

// The error of an operation whose context ended.
Error Canceled();
bool IsCanceled(const Error& e);

class Context {
 public:
  // Never ends.
  static Context Background();
  // Ends when Cancel is called on it or on a copy.
  static Context WithCancel();

  void Cancel() const;
  bool Done() const;

  // Runs `fn` once when the context ends (at once, in the caller, when it already has). The id
  // takes it back; 0 means nothing was registered.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;

  // A copy with a fresh attempt counter (0).
  Context WithAttemptCounter() const;
  // The counter, absent outside a retry loop.
  std::shared_ptr<std::atomic<int>> Attempts() const { return attempts_; }

  // True when both end together (copies of one context).
  bool SameScope(const Context& o) const { return state_ == o.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;  // absent: background
  std::shared_ptr<std::atomic<int>> attempts_;
};

}  // namespace quelt::pellory
