// A locked table from key text to the server-side tunnels listed under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelt::tunnel {

class Tunnel;

class tunMap {
 public:
  std::shared_ptr<Tunnel> get(const std::string& key) const;
  std::vector<std::shared_ptr<Tunnel>> getAll(const std::string& key) const;
  // Every listed tunnel once (by tunnel id), in no fixed order.
  std::vector<std::shared_ptr<Tunnel>> getEverything() const;
  void set(const std::string& key, std::shared_ptr<Tunnel> tunnel);
  void append(const std::string& key, std::shared_ptr<Tunnel> tunnel);
  void remove(const std::string& key);
  // Keeps under `key` only the tunnels of other sessions (storing the list even when empty).
  void removeWithID(const std::string& key, const std::string& sessionID);

 private:
  std::map<std::string, std::vector<std::shared_ptr<Tunnel>>> tunnels_;
  mutable std::mutex mutex_;
};

}  // namespace quelt::tunnel
