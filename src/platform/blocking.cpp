#include "platform/blocking.h"

#include <algorithm>
#include <thread>

namespace quelt::platform {

boost::asio::thread_pool& BlockingPool() {
  // Blocking jobs are short and rare; a few threads keep one slow disk or hash from stalling the
  // others without taking the cores the engine runs on.
  static boost::asio::thread_pool pool(
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

}  // namespace quelt::platform
