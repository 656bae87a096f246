// The life of one request: done once the handler has returned or the client connection is gone.
// Work started for the request (an upstream exchange) registers a stop action here.
#pragma once

#include <boost/container/small_vector.hpp>
#include <functional>
#include <mutex>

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
  // A request mostly registers one action (its upstream exchange): no allocation for the list.
  boost::container::small_vector<std::function<void()>, 2> actions_;
};

}  // namespace quelt::platform::http
