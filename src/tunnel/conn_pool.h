// The data connections of one tunnel session and the table of the flows open on them. Each data
// connection has a frame reader (opens inbound flows through the root resolver, delivers
// payload, ends flows on Close and ConnError) and a keep-alive sender; outbound flows are placed
// on the data connections in turn.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "tunnel/conn.h"
#include "tunnel/data_conn.h"
#include "tunnel/resolver.h"

namespace quelt::tunnel {

inline constexpr std::chrono::seconds keepAliveInterval{30};
// How long a flow closed on this side waits for the server's Close before it is forgotten.
inline constexpr std::chrono::seconds tombstoneLife{120};
// Tombstones kept of flows that never opened (a flood of them costs no more than this).
inline constexpr std::size_t kAnsweredTombstones = 16384;
// How long a flow's local end may take nothing of what it holds for it, counted from when it
// last took bytes: a flow found so by the frame reader is closed at once. The reader never waits
// for a local end (the flow keeps the bytes, see backlog.h), so stuck local ends cost the other
// flows of their data connection nothing, however many.
inline constexpr std::chrono::seconds deliveryStallLimit{15};

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  explicit ConnPool(std::shared_ptr<Resolver> resolver);

  // Adds a data connection. With `async` its frame reader runs as a task and this returns at
  // once; otherwise the reader runs here and this returns when the data connection ends.
  asio::awaitable<void> Pool(Stream dataConn, bool async);
  int PoolSize() const;
  bool IsStopped() const { return stopped_.load(); }
  std::uint64_t SessionID() const { return sessionID_; }

  // Opens an outbound flow on the next data connection; nothing is sent yet. A TCP `local` end
  // moves to the shard of that data connection (the flow's GetClient() is the moved one).
  Result<std::shared_ptr<Conn>> Relay(std::uint64_t flowID, Stream local);
  Result<std::shared_ptr<Conn>> ServiceRelay(std::uint64_t flowID);
  // Stops the pool: closes every data connection, then every flow.
  void Release();

  // Tests and benchmarks.
  void setKeepAliveInterval(std::chrono::steady_clock::duration d) { keepAlive_ = d; }
  void setWriteStallLimit(std::chrono::steady_clock::duration d) { writeStall_ = d; }
  void setDeliveryStallLimit(std::chrono::steady_clock::duration d) { stallLimit_ = d; }
  std::size_t flowCount() const;
  std::shared_ptr<Conn> getRelay(std::uint64_t connID) const;
  std::vector<std::shared_ptr<DataConn>> dataConns() const;

 private:
  Result<std::shared_ptr<DataConn>> take();  // under mutex_
  // Tasks hold the pool through `self` for as long as they run.
  static asio::awaitable<void> keepAlive(std::shared_ptr<ConnPool> self,
                                         std::shared_ptr<DataConn> dc);
  static asio::awaitable<void> relay(std::shared_ptr<ConnPool> self, std::shared_ptr<DataConn> dc);
  asio::awaitable<void> dispatch(const std::shared_ptr<DataConn>& dc, const frame& f);
  // Hands payload that `dc` carried to its flow, on the flow's shard: here, or as a message to
  // that shard. Never waits: a flow keeps what its local end has not taken (see backlog.h).
  void deliver(const std::shared_ptr<DataConn>& dc, std::shared_ptr<Conn> conn,
               const ConstBuffers& payloads);
  // On the flow's shard: a flow found stuck for the limit is closed; one past its backlog cap
  // too, with a log line.
  void deliverHere(std::shared_ptr<Conn> conn, const ConstBuffers& payloads);
  // Closes the flows of `dc` whose local ends took nothing for the limit (only those already
  // closed by the far side unless `all`); returns how many, and in `next` when the next is due.
  std::size_t closeStuck(const std::shared_ptr<DataConn>& dc, bool all,
                         std::chrono::steady_clock::time_point& next);
  void removeFromPool(const std::shared_ptr<DataConn>& dc);
  void closeConn(const std::shared_ptr<Conn>& conn);
  void closeFlowsOf(const std::shared_ptr<DataConn>& dc);
  void sweepTombstones();
  // Tombstones of flows the resolver answered without opening them (under mutex_).
  void buryAnswered(std::uint64_t connID);
  void unburyAnswered(std::uint64_t connID);
  void trimAnswered(std::chrono::steady_clock::time_point now);

  std::uint64_t sessionID_ = 0;
  std::vector<std::shared_ptr<DataConn>> conns_;
  std::size_t connIdx_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> relayConns_;
  // Inbound flows whose resolver runs: frames for them on other data connections wait in them.
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> opening_;
  // Connection ids of flows the resolver answered (Close, or ConnError and Close) without
  // opening them: their later frames are dropped until the server's Close or the tombstone's
  // end. Only the id is kept, at most kAnsweredTombstones of them, oldest first out.
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> answered_;
  std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> answeredOrder_;
  std::shared_ptr<Resolver> resolver_;
  mutable std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  std::chrono::system_clock::time_point created_;
  std::chrono::system_clock::time_point updated_{};
  std::chrono::steady_clock::duration keepAlive_ = keepAliveInterval;
  std::chrono::steady_clock::duration writeStall_ = DataConn::kWriteStall;
  std::chrono::steady_clock::duration stallLimit_ = deliveryStallLimit;
};

// An empty pool around `resolver` (NullResolver when none is given).
std::shared_ptr<ConnPool> NewConnPool(std::shared_ptr<Resolver> resolver = nullptr);

}  // namespace quelt::tunnel
