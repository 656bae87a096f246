/*
 * Maps a key to a list of tunnels and serves in two ways: set and get treat the list as a single
 * value, append and getAll as many. Results hold shared pointers copied under the lock, so they
 * stay usable after the entry is removed.
 */
#include "tunnel/tun_map.h"

#include <set>

#include "tunnel/server_tunnel.h"

namespace quelt::tunnel {

std::shared_ptr<Tunnel> tunMap::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(key);
  // The key may be present with an empty list, which removeWithID leaves behind; front() on it
  // would be undefined.
  if (it == tunnels_.end() || it->second.empty()) return nullptr;
  return it->second.front();
}

std::vector<std::shared_ptr<Tunnel>> tunMap::getAll(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(key);
  return it == tunnels_.end() ? std::vector<std::shared_ptr<Tunnel>>() : it->second;
}

std::vector<std::shared_ptr<Tunnel>> tunMap::getEverything() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> seen;
  std::vector<std::shared_ptr<Tunnel>> out;
  // Two records with the same tunnel id count as one, and the first met in key order is kept.
  for (const auto& [key, list] : tunnels_)
    for (const auto& t : list)
      if (seen.insert(t->TunID()).second) out.push_back(t);
  return out;
}

void tunMap::set(const std::string& key, std::shared_ptr<Tunnel> tunnel) {
  std::lock_guard lock(mutex_);
  tunnels_[key] = {std::move(tunnel)};
}

void tunMap::append(const std::string& key, std::shared_ptr<Tunnel> tunnel) {
  std::lock_guard lock(mutex_);
  tunnels_[key].push_back(std::move(tunnel));
}

void tunMap::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  tunnels_.erase(key);
}

void tunMap::removeWithID(const std::string& key, const std::string& sessionID) {
  std::lock_guard lock(mutex_);
  auto& list = tunnels_[key];
  std::erase_if(list, [&](const auto& t) { return t->SessionID() == sessionID; });
}

}  // namespace quelt::tunnel
