// The process's file descriptors. Traffic (upstream connections, served files, local dials)
// takes them from a budget that leaves a reserve of the limit free, so that running out never
// fails the data connections, the management API or the log files: what the budget cannot cover
// is refused at once, with a status the caller chooses, instead of failing somewhere else.
#pragma once

#include <cstddef>

namespace quelt::platform::net {

// Raises the soft limit on open descriptors to the hard limit, as servers do (the default of
// 1,024 is far below what thousands of flows need). The budget follows the soft limit.
void RaiseDescriptorLimit();

// One descriptor of the traffic budget, given back when the slot goes.
class DescriptorSlot {
 public:
  DescriptorSlot() = default;
  DescriptorSlot(DescriptorSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  DescriptorSlot& operator=(DescriptorSlot&& other) noexcept;
  DescriptorSlot(const DescriptorSlot&) = delete;
  DescriptorSlot& operator=(const DescriptorSlot&) = delete;
  ~DescriptorSlot() { release(); }

  explicit operator bool() const { return held_; }

 private:
  friend DescriptorSlot TakeDescriptorSlot();
  void release();
  bool held_ = false;
};

// A slot while the budget has one; an empty slot when only the reserve is left.
DescriptorSlot TakeDescriptorSlot();

// The budget's size and what is taken of it. Tests.
std::size_t DescriptorBudget();
std::size_t DescriptorSlotsTaken();

}  // namespace quelt::platform::net
