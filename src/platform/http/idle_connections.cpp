/*
 * Keeps idle client connections in one queue per key, newest at the back, with size_ counting them
 * across the queues under mu_. Take reuses from the back, while Put and CloseExpired discard from
 * the front. Those three gather what they discard in a Leaving object, and CloseAll swaps the
 * whole table out, so the disposer runs after the lock is released.
 */
#include "platform/http/idle_connections.h"

#include <vector>

namespace quelt::platform::http {
namespace {

// Connections that left the table under its lock, handed to the disposer once it is released.
class Leaving {
 public:
  explicit Leaving(const IdleConnections::Dispose& dispose) : dispose_(dispose) {}
  ~Leaving() {
    for (auto& conn : conns_)
      if (dispose_) dispose_(std::move(conn));
  }
  void add(std::unique_ptr<ClientConn> conn) {
    if (conn) conns_.push_back(std::move(conn));
  }

 private:
  const IdleConnections::Dispose& dispose_;
  std::vector<std::unique_ptr<ClientConn>> conns_;
};

}  // namespace

std::unique_ptr<ClientConn> IdleConnections::Take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  Leaving stale(dispose_);
  std::unique_ptr<ClientConn> found;
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    auto& queue = it->second;
    // The back is the newest, so once it is too old the rest are too, and the loop empties the
    // queue.
    while (!queue.empty()) {
      auto conn = std::move(queue.back());
      queue.pop_back();
      --size_;
      if (now - conn->idleSince < maxIdle_) {
        found = std::move(conn);
        break;
      }
      stale.add(std::move(conn));
    }
    // An emptied queue is kept: the connection taken usually comes back right after its
    // request. Put drops empty queues when another host needs one.
  }
  if (found) found->reused = true;
  return found;
}

void IdleConnections::Put(std::unique_ptr<ClientConn> conn) {
  if (perKey_ == 0 || total_ == 0) return;
  conn->idleSince = std::chrono::steady_clock::now();
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // free when the disposer runs.
  Leaving evicted(dispose_);
  std::lock_guard lock(mu_);
  auto it = byKey_.find(conn->key);
  if (it == byKey_.end()) {
    std::erase_if(byKey_, [](const auto& entry) { return entry.second.empty(); });
    it = byKey_.try_emplace(conn->key).first;
  }
  auto& queue = it->second;
  // A full queue gives up its own oldest connection and leaves other keys alone, even when the
  // total is reached too.
  if (queue.size() >= perKey_) {
    evicted.add(std::move(queue.front()));
    queue.pop_front();
    --size_;
  } else if (size_ >= total_) {
    // The oldest connection of any host makes room.
    auto oldest = byKey_.end();
    // Comparing the fronts is enough to find the oldest. With a total of 3 and three parked, size_
    // drops to 2 and the new connection brings it back to 3.
    for (auto other = byKey_.begin(); other != byKey_.end(); ++other)
      if (!other->second.empty() &&
          (oldest == byKey_.end() ||
           other->second.front()->idleSince < oldest->second.front()->idleSince))
        oldest = other;
    if (oldest != byKey_.end()) {
      evicted.add(std::move(oldest->second.front()));
      oldest->second.pop_front();
      --size_;
      // The queue of the connection's own key must survive even when emptied, because `queue`
      // still refers to it for the push below.
      if (oldest->second.empty() && oldest->first != conn->key) byKey_.erase(oldest);
    }
  }
  queue.push_back(std::move(conn));
  ++size_;
}

// Several connections can share a key, so parkId picks the one meant. Unlike Take, this neither
// checks the age nor sets `reused`.
std::unique_ptr<ClientConn> IdleConnections::Remove(const std::string& key, std::uint64_t parkId) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  auto& queue = it->second;
  for (auto c = queue.begin(); c != queue.end(); ++c) {
    if ((*c)->parkId != parkId) continue;
    auto conn = std::move(*c);
    queue.erase(c);
    --size_;
    return conn;
  }
  return nullptr;
}

void IdleConnections::CloseAll() {
  std::map<std::string, std::deque<std::unique_ptr<ClientConn>>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(byKey_);
    size_ = 0;
  }
  if (!dispose_) return;
  for (auto& [key, queue] : all)
    for (auto& conn : queue) dispose_(std::move(conn));
}

std::optional<std::chrono::steady_clock::time_point> IdleConnections::CloseExpired() {
  const auto now = std::chrono::steady_clock::now();
  Leaving stale(dispose_);
  std::optional<std::chrono::steady_clock::time_point> next;
  std::lock_guard lock(mu_);
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    auto& queue = it->second;
    // Each queue is ordered oldest first.
    while (!queue.empty() && now - queue.front()->idleSince >= maxIdle_) {
      stale.add(std::move(queue.front()));
      queue.pop_front();
      --size_;
    }
    if (queue.empty()) {
      it = byKey_.erase(it);
      continue;
    }
    // With a limit of 90 s, fronts parked 10 s and 40 s ago expire in 80 s and 50 s; the earlier
    // time is returned.
    auto expires = queue.front()->idleSince + maxIdle_;
    if (!next || expires < *next) next = expires;
    ++it;
  }
  return next;
}

std::size_t IdleConnections::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace quelt::platform::http
