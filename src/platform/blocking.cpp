#include "platform/blocking.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace quelt::platform {

namespace {

// Jobs here use OpenSSL, which frees a thread's own state when the thread ends, but only until
// its exit handler has run. Setting OpenSSL up first makes that handler run after the pool's
// threads were joined at exit, so their state is freed and no job runs past the clean-up.
std::size_t poolThreads() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // Blocking jobs are short and rare; a few threads keep one slow disk or hash from stalling the
  // others without taking the cores the engine runs on.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace

boost::asio::thread_pool& BlockingPool() {
  static boost::asio::thread_pool pool(poolThreads());
  return pool;
}

}  // namespace quelt::platform
