#include "platform/net/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace quelt::platform::net {
namespace {

std::atomic<std::size_t> taken{0};

// An eighth of the limit, at least 64 and at most 1,024, stays for the process itself.
std::size_t budgetFor(rlim_t limit) {
  if (limit == RLIM_INFINITY) limit = 1 << 20;
  const std::size_t n = static_cast<std::size_t>(limit);
  const std::size_t reserve = std::clamp<std::size_t>(n / 8, 64, 1024);
  return n > reserve ? n - reserve : 0;
}

std::size_t currentBudget() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - 128;
  return budgetFor(lim.rlim_cur);
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit lim{};
  // An unlimited hard limit is not a value the kernel takes for the soft one.
  constexpr rlim_t plenty = 1 << 20;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max && lim.rlim_cur < plenty) {
    rlimit raised = lim;
    raised.rlim_cur = std::min(lim.rlim_max, plenty);
    (void)setrlimit(RLIMIT_NOFILE, &raised);
  }
}

DescriptorSlot& DescriptorSlot::operator=(DescriptorSlot&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void DescriptorSlot::release() {
  if (held_) taken.fetch_sub(1, std::memory_order_relaxed);
  held_ = false;
}

DescriptorSlot TakeDescriptorSlot() {
  DescriptorSlot slot;
  // Read each time: the limit may change while the process runs (a cheap call beside a connect).
  const std::size_t limit = currentBudget();
  std::size_t now = taken.load(std::memory_order_relaxed);
  do {
    if (now >= limit) return slot;
  } while (!taken.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  slot.held_ = true;
  return slot;
}

std::size_t DescriptorBudget() {
  return currentBudget();
}

std::size_t DescriptorSlotsTaken() {
  return taken.load();
}

}  // namespace quelt::platform::net
