// The inboxes of one data connection: inbound payload its flows hold for local ends that have not
// taken it yet. The frame reader hands a flow's payload over and reads on; only a full inbox, or
// the data connection's share of them used up, makes it wait. Touched on the shard only.
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <span>

namespace quelt::tunnel {

class Conn;

class InboxBudget {
 public:
  static constexpr std::size_t kInboxBytes = 256 * 1024;  // one flow's backlog
  static constexpr std::size_t kInboxes = 32;             // 8 MiB per data connection

  bool full() const { return count_ >= kInboxes; }
  // A slot for `conn`'s storage (the caller checked full()); release() gives it back.
  std::size_t hold(Conn* conn) {
    holders_[count_] = conn;
    return count_++;
  }
  // Frees `slot`; the flow that held the last slot moves into it (its new slot is returned to it
  // through `moved`).
  template <class Moved>
  void release(std::size_t slot, Moved&& moved) {
    if (slot != --count_) {
      holders_[slot] = holders_[count_];
      moved(holders_[slot], slot);
    }
    wake();
  }
  // The flows whose inboxes hold storage (no allocation: a fixed table).
  std::span<Conn* const> holders() const { return {holders_.data(), count_}; }

  // The reader sleeps on its timer while it waits for room; any progress of a local end (or the
  // end of the data connection) cuts that sleep short.
  void setWaiter(boost::asio::steady_timer* timer) { waiter_ = timer; }
  void wake() {
    if (waiter_) waiter_->cancel();
  }

 private:
  std::array<Conn*, kInboxes> holders_{};
  std::size_t count_ = 0;
  boost::asio::steady_timer* waiter_ = nullptr;
};

}  // namespace quelt::tunnel
