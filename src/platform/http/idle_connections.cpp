#include "platform/http/idle_connections.h"

#include <vector>

namespace quelt::platform::http {

std::unique_ptr<ClientConn> IdleConnections::Take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ClientConn>> stale;  // closed after the lock is released
  std::unique_ptr<ClientConn> found;
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    auto& queue = it->second;
    while (!queue.empty()) {
      auto conn = std::move(queue.back());
      queue.pop_back();
      --size_;
      if (now - conn->idleSince < maxIdle_) {
        found = std::move(conn);
        break;
      }
      stale.push_back(std::move(conn));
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
  std::unique_ptr<ClientConn> evicted;
  std::lock_guard lock(mu_);
  auto it = byKey_.find(conn->key);
  if (it == byKey_.end()) {
    std::erase_if(byKey_, [](const auto& entry) { return entry.second.empty(); });
    it = byKey_.try_emplace(conn->key).first;
  }
  auto& queue = it->second;
  if (queue.size() >= perKey_) {
    evicted = std::move(queue.front());
    queue.pop_front();
    --size_;
  } else if (size_ >= total_) {
    // The oldest connection of any host makes room.
    auto oldest = byKey_.end();
    for (auto other = byKey_.begin(); other != byKey_.end(); ++other)
      if (!other->second.empty() &&
          (oldest == byKey_.end() ||
           other->second.front()->idleSince < oldest->second.front()->idleSince))
        oldest = other;
    if (oldest != byKey_.end()) {
      evicted = std::move(oldest->second.front());
      oldest->second.pop_front();
      --size_;
      if (oldest->second.empty() && oldest->first != conn->key) byKey_.erase(oldest);
    }
  }
  queue.push_back(std::move(conn));
  ++size_;
}

void IdleConnections::CloseAll() {
  std::map<std::string, std::deque<std::unique_ptr<ClientConn>>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(byKey_);
    size_ = 0;
  }
}

std::optional<std::chrono::steady_clock::time_point> IdleConnections::CloseExpired() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ClientConn>> stale;  // closed after the lock is released
  std::optional<std::chrono::steady_clock::time_point> next;
  std::lock_guard lock(mu_);
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    auto& queue = it->second;
    // Each queue is ordered oldest first.
    while (!queue.empty() && now - queue.front()->idleSince >= maxIdle_) {
      stale.push_back(std::move(queue.front()));
      queue.pop_front();
      --size_;
    }
    if (queue.empty()) {
      it = byKey_.erase(it);
      continue;
    }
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
