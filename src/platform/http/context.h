// The life of one request: done once the handler has returned or the client connection is gone.
// Work started for the request (an upstream exchange) registers a stop action here.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace quelt::platform::http {

class Context {
 public:
  bool Done() const;
  // Runs every registered action once; later registrations run at once.
  void Cancel();
  // Registers an action for Cancel; returns an id for Forget.
  std::size_t OnDone(std::function<void()> action);
  void Forget(std::size_t id);

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::vector<std::function<void()>> actions_;
};

}  // namespace quelt::platform::http
