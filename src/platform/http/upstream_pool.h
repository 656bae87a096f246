// The kept-alive connections of one reverse proxy to its upstream: taken for a request, parked
// again once their answer was read whole, closed after a time idle, when the upstream closes or
// speaks while they wait, or when the pool goes. A connection is taken again only on the shard
// that parked it (its socket lives there); the bound on idle connections holds for all shards
// together, and the oldest of any shard makes room.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/idle_connections.h"

namespace quelt::platform::http {

class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
 public:
  UpstreamPool(std::string key, std::size_t maxIdle,
               std::chrono::steady_clock::duration idleTimeout);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // A connection the calling shard parked, or null when none is left.
  std::unique_ptr<ClientConn> Take();
  // Parks a connection of the calling shard; `executor` runs the task that closes connections
  // once idle too long.
  void Put(std::unique_ptr<ClientConn> conn, const boost::asio::any_io_executor& executor);
  void CloseAll();
  std::size_t IdleCount() const;

  const std::string& Key() const { return key_; }

 private:
  static boost::asio::awaitable<void> sweep(std::weak_ptr<UpstreamPool> weak,
                                            std::shared_ptr<boost::asio::steady_timer> timer);
  const std::string& shardKey() const;

  const std::string key_;
  std::vector<std::string> shardKeys_;  // the table's key of each shard's connections
  IdleConnections idle_;
  std::mutex mu_;                                       // guards sweeper_ and nextPark_
  std::shared_ptr<boost::asio::steady_timer> sweeper_;  // set while the sweeping task runs
  std::uint64_t nextPark_ = 0;
};

}  // namespace quelt::platform::http
