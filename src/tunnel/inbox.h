// The flows of one data connection whose inboxes hold payload their local ends have not taken
// yet: the frame reader hands payload over and reads on (past the inbox the flow keeps it in its
// backlog, see backlog.h), and the flows of a lost data connection are found here to be let go
// of when they stay stuck. Touched on the shard only.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quelt::tunnel {

class Conn;

class InboxHolders {
 public:
  static constexpr std::size_t kInboxBytes = 256 * 1024;  // one flow's inbox
  // Its inbox while the memory budget is spent: room to read its backlog file through.
  static constexpr std::size_t kLeanInboxBytes = 16 * 1024;

  // A slot for `conn`'s inbox; release() gives it back.
  std::size_t hold(Conn* conn) {
    holders_.push_back(conn);
    return holders_.size() - 1;
  }
  // Frees `slot`; the flow that held the last slot moves into it (its new slot is returned to it
  // through `moved`).
  template <class Moved>
  void release(std::size_t slot, Moved&& moved) {
    if (slot != holders_.size() - 1) {
      holders_[slot] = holders_.back();
      moved(holders_[slot], slot);
    }
    holders_.pop_back();
  }
  std::span<Conn* const> holders() const { return holders_; }

 private:
  std::vector<Conn*> holders_;
};

}  // namespace quelt::tunnel
