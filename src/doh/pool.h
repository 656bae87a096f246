// The process-wide pools of kept-alive TLS connections to DNS-over-HTTPS resolvers, one pool per
// resolver address, so repeated lookups reuse a connection instead of a handshake per query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/net/stream.h"

namespace quelt::doh {

class Pool;

// One resolver connection; a failed dial leaves `dialError` and no stream.
struct Connection {
  bool tls = true;
  std::string hostPort;
  platform::net::Stream stream;
  std::shared_ptr<Pool> pool;
  bool closed = false;
  bool reused = false;  // taken from the queue rather than just made
  std::optional<Error> dialError;
  boost::beast::flat_buffer buffer{4096};

  ~Connection() { stream.close(); }
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Maker = std::function<boost::asio::awaitable<std::unique_ptr<Connection>>()>;

  Pool(Maker make, std::size_t capacity) : make_(std::move(make)), capacity_(capacity) {}

  // An idle connection without waiting, or a new one.
  boost::asio::awaitable<std::unique_ptr<Connection>> Take();
  // Back into the queue while it has room; else the connection is destroyed.
  void Put(std::unique_ptr<Connection> conn);
  std::size_t Idle() const;

 private:
  Maker make_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Connection>> queue_;
};

// Closes the connection, marks it closed and forgets its pool.
void Destroy(Connection& conn);

// The pool of a resolver address, made on first use.
std::shared_ptr<Pool> PoolFor(const std::string& address, const std::string& serverName, bool tls);

// For tests: idle connections kept for an address, and dropping every pool.
std::size_t IdleConnections(const std::string& address);
void ResetPools();

}  // namespace quelt::doh
