// The server side's registry of tunnel sessions: found by flow id, user, session or tunnel id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tunnel/server_tunnel.h"
#include "tunnel/tun_map.h"

namespace quelt::tunnel {

class Mux {
 public:
  std::shared_ptr<Tunnel> New(const tunnel::UID& userID, const tunnel::UID& tunID,
                              const std::string& sessionID, std::shared_ptr<Resolver> resolver);
  std::vector<std::shared_ptr<Tunnel>> Tunnels() const { return tunnels_.getEverything(); }
  std::shared_ptr<Tunnel> ForSession(const std::string& id) const { return sessions_.get(id); }
  std::vector<std::shared_ptr<Tunnel>> ForUser(const std::string& id) const {
    return users_.getAll(id);
  }
  std::shared_ptr<Tunnel> ForTunnel(const std::string& id) const { return tunnels_.get(id); }
  std::shared_ptr<Tunnel> ForFlow(std::uint64_t flowID) const {
    return flows_.get(std::to_string(flowID));
  }
  void Register(const Flow& flow, const std::shared_ptr<Tunnel>& tunnel);
  void Unregister(const Flow& flow, const std::shared_ptr<Tunnel>& tunnel);
  Result<void> Relay(std::uint64_t flowID, Stream conn);
  Result<void> Release(const std::shared_ptr<Tunnel>& tunnel);

 private:
  tunMap flows_;
  tunMap users_;
  tunMap sessions_;
  tunMap tunnels_;
  std::mutex mutex_;
};

// The package's one registry, built empty at start-up; the client never reads it.
Mux& Registry();

}  // namespace quelt::tunnel
