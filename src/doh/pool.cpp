/*
 * Hands out resolver connections and keeps up to a fixed number of idle ones for each address.
 * PoolFor finds or creates the pool in a process-wide table; Take reuses an idle connection or has
 * makeConnection dial one, and the user ends with Put or Destroy. The table and each pool have
 * their own mutex; where both are needed, the table's is taken first.
 */
#include "doh/pool.h"

#include <map>

#include "doh/endpoint.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/host_checks.h"
#include "platform/net/tls_context.h"

namespace quelt::doh {

namespace asio = boost::asio;
namespace net = platform::net;

namespace {

constexpr std::chrono::seconds dialTimeout{5};

struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pool>> pools;
};

Table& table() {
  static Table t;
  return t;
}

const net::TlsContext& tlsContext() {
  static const net::TlsContext ctx = net::ClientTlsContext();
  return ctx;
}

// Returns a connection even on failure, with dialError set, so callers must check that before
// using the stream.
asio::awaitable<std::unique_ptr<Connection>> makeConnection(std::string address,
                                                            std::string serverName, bool tls) {
  auto conn = std::make_unique<Connection>();
  conn->tls = tls;
  conn->hostPort = address;
  auto split = net::SplitHostPort(address);
  if (!split) {
    conn->dialError = split.error();
    co_return conn;
  }
  auto port = net::ParsePort(split->second);
  if (!port) {
    conn->dialError = Error::context("dial tcp " + address, port.error());
    co_return conn;
  }
  auto stream = co_await net::Dial(split->first, *port, dialTimeout);
  if (!stream) {
    conn->dialError = stream.error();
    co_return conn;
  }
  if (tls) {
    auto secured = co_await net::TlsClient(*stream, tlsContext(), serverName);
    if (!secured) {
      stream->close();
      conn->dialError = secured.error();
      co_return conn;
    }
    conn->stream = std::move(*secured);
  } else {
    conn->stream = std::move(*stream);
  }
  co_return conn;
}

}  // namespace

void Destroy(Connection& conn) {
  conn.stream.close();
  conn.closed = true;
  conn.pool.reset();
}

asio::awaitable<std::unique_ptr<Connection>> Pool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      // The connection put back last is taken first.
      auto conn = std::move(queue_.back());
      queue_.pop_back();
      conn->reused = true;
      conn->pool = shared_from_this();
      co_return conn;
    }
  }
  // The lock is released by now: dialing suspends the coroutine, and a mutex must not be held
  // across that.
  auto conn = co_await make_();
  conn->pool = shared_from_this();
  co_return conn;
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (queue_.size() < capacity_) {
    // Keeping the pointer would form a cycle of pool, queue and connection, and a dropped pool
    // would never be freed.
    conn->pool.reset();  // the queue belongs to the pool already
    queue_.push_back(std::move(conn));
    return;
  }
  // Closing the stream needs no lock, so other users of the pool need not wait for it.
  lock.unlock();
  Destroy(*conn);
}

std::size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// The address alone is the key: serverName and tls count only in the call that creates the pool.
std::shared_ptr<Pool> PoolFor(const std::string& address, const std::string& serverName, bool tls) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto& pool = t.pools[address];
  if (!pool)
    pool = std::make_shared<Pool>(
        [address, serverName, tls] { return makeConnection(address, serverName, tls); },
        defaultPoolSize);
  return pool;
}

std::size_t IdleConnections(const std::string& address) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.pools.find(address);
  return it == t.pools.end() ? 0 : it->second->Idle();
}

void ResetPools() {
  std::map<std::string, std::shared_ptr<Pool>> old;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    // The old pools are released after the lock is. A pool still referenced by a connection in use
    // lives on until that reference goes.
    old.swap(t.pools);
  }
}

}  // namespace quelt::doh
