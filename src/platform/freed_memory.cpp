#include "platform/freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/blocking.h"

namespace quelt::platform {
namespace {

std::size_t freeHeld() {
  return mallinfo2().fordblks;
}

}  // namespace

FreedMemory::FreedMemory() : least_(freeHeld()) {}

bool FreedMemory::check() {
  // Trimmed pages still count as free chunks, so what is held free is measured against its
  // least since the last trim, not against zero.
  const std::size_t held = freeHeld();
  least_ = std::min(least_, held);
  if (held - least_ < kBurst) return false;
  malloc_trim(0);
  least_ = held;
  return true;
}

boost::asio::awaitable<void> ReturnFreedMemory(std::chrono::steady_clock::duration every) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  FreedMemory freed;
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await RunBlocking([&freed] { return freed.check(); });
  }
}

}  // namespace quelt::platform
