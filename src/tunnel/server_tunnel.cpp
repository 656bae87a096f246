/*
 * Holds one client's session state and starts the copying for its flows. Relay asks the pool for a
 * flow joined to the outside stream, then spawns a detached task on that flow's executor, which
 * announces the flow and copies until a side ends. The getters return copies made under a lock, so
 * callers can walk a list while flows come and go.
 */
#include "tunnel/server_tunnel.h"

#include <boost/asio/co_spawn.hpp>

#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::tunnel {
namespace {
// Unregister picks its list by this same test, so it must be given the SrcPort used at Register,
// or the entry stays in the other list.
bool isHttpPort(const Flow& f) {
  return f.SrcPort == 80 || f.SrcPort == 443;
}

// Runs on the shard of the flow's data connection, which the outside connection moved to.
asio::awaitable<void> openAndRelay(std::shared_ptr<Conn> conn, bool addrInfo) {
  Stream outside = conn->GetClient();
  if (!outside) co_return;  // closed meanwhile
  // The address goes out before Ready. The results of both calls are dropped, and copying starts
  // regardless.
  if (addrInfo) (void)conn->SetupAddress(outside.remoteAddress());
  (void)conn->Ready();
  co_await RelayConn(std::move(outside), Stream(conn));
}
}  // namespace

Tunnel::Tunnel(std::string sessionID, tunnel::UID userID, tunnel::UID tunID,
               std::shared_ptr<ConnPool> pool)
    : sessionID_(std::move(sessionID)), userID_(userID), tunID_(tunID), pool_(std::move(pool)) {}

void Tunnel::Updated(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  lastUpdate_ = t;
}
void Tunnel::Checked(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  lastChecked_ = t;
}
std::chrono::system_clock::time_point Tunnel::LastUpdated() const {
  std::lock_guard lock(mutex_);
  return lastUpdate_;
}
std::chrono::system_clock::time_point Tunnel::LastChecked() const {
  std::lock_guard lock(mutex_);
  return lastChecked_;
}

std::vector<Flow> Tunnel::HttpFlows() const {
  std::lock_guard lock(flowsMutex_);
  return http_;
}
std::vector<Flow> Tunnel::PortFlows() const {
  std::lock_guard lock(flowsMutex_);
  return port_;
}
std::vector<std::uint64_t> Tunnel::relays() const {
  std::lock_guard lock(flowsMutex_);
  return relays_;
}

void Tunnel::Register(const Flow& flow) {
  std::lock_guard lock(flowsMutex_);
  relays_.push_back(flow.ID());
  (isHttpPort(flow) ? http_ : port_).push_back(flow);
}

void Tunnel::Unregister(const Flow& flow) {
  std::lock_guard lock(flowsMutex_);
  auto id = flow.ID();
  // Removes every entry with this id, so a flow registered twice is gone after one call.
  std::erase(relays_, id);
  std::erase_if(isHttpPort(flow) ? http_ : port_, [&](const Flow& f) { return f.ID() == id; });
}

Result<void> Tunnel::Relay(std::uint64_t flowID, Stream outside) {
  auto conn = pool_->Relay(flowID, std::move(outside));
  if (!conn) return conn.error();
  // The task has its own shared pointer to the flow, so it does not need this Tunnel to stay
  // alive. The caller learns only of a failure to get the flow; an exception in the task goes to
  // the log.
  asio::co_spawn((*conn)->executor(), openAndRelay(*conn, addrInfo_), LogTaskEnd("tunnel relay"));
  return ok();
}

Result<std::shared_ptr<Conn>> Tunnel::ServiceRelay(std::uint64_t flowID) {
  return pool_->ServiceRelay(flowID);
}

void Tunnel::Release() {
  // Called before flowsMutex_ is taken, so the lock is not held while the pool shuts down.
  pool_->Release();
  {
    std::lock_guard lock(flowsMutex_);
    relays_.clear();
    http_.clear();
    port_.clear();
  }
  released_ = true;
}

}  // namespace quelt::tunnel
