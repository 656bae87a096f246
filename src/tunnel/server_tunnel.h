// The server side's record of one connected client: its session, user and tunnel ids, the
// session's pool, and the flows registered for it. Part of the protocol package so that tests
// and benchmarks can drive a client pool in-process.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "tunnel/conn_pool.h"
#include "tunnel/flow.h"
#include "tunnel/uid.h"

namespace quelt::tunnel {

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(std::string sessionID, tunnel::UID userID, tunnel::UID tunID,
         std::shared_ptr<ConnPool> pool);

  void Updated(std::chrono::system_clock::time_point t);
  void Checked(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point LastUpdated() const;
  std::chrono::system_clock::time_point LastChecked() const;
  void SetAddrInfo(bool flag) { addrInfo_ = flag; }
  bool AddrInfo() const { return addrInfo_; }
  std::string TunID() const { return tunID_.String(); }
  std::string UserID() const { return userID_.String(); }
  std::string SessionID() const { return sessionID_; }
  int PoolSize() const { return pool_->PoolSize(); }
  asio::awaitable<void> Pool(Stream conn, bool async) {
    return pool_->Pool(std::move(conn), async);
  }
  std::vector<Flow> HttpFlows() const;
  std::vector<Flow> PortFlows() const;
  void Register(const Flow& flow);
  void Unregister(const Flow& flow);
  // Opens a flow to the client for an outside connection: Ready at once, then a copy loop.
  Result<void> Relay(std::uint64_t flowID, Stream outside);
  Result<std::shared_ptr<Conn>> ServiceRelay(std::uint64_t flowID);
  void Release();
  bool IsReleased() const { return released_; }
  const std::shared_ptr<ConnPool>& pool() const { return pool_; }
  std::vector<std::uint64_t> relays() const;

 private:
  std::string sessionID_;
  tunnel::UID userID_;
  tunnel::UID tunID_;
  std::chrono::system_clock::time_point lastUpdate_{}, lastChecked_{};
  std::atomic<bool> addrInfo_{false};
  std::atomic<bool> released_{false};
  std::vector<std::uint64_t> relays_;
  std::vector<Flow> http_;
  std::vector<Flow> port_;
  std::shared_ptr<ConnPool> pool_;
  mutable std::mutex mutex_;       // the two times
  mutable std::mutex flowsMutex_;  // the three lists
};

}  // namespace quelt::tunnel
