// Kept-alive connections of one client, waiting for the next request to the same host: a few
// per host, a bounded number in all, each for a limited idle time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/descriptors.h"
#include "platform/net/stream.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::http {

// One client connection with the bytes read past the last message.
struct ClientConn {
  net::Stream stream;
  boost::beast::flat_buffer buffer;
  std::string key;  // scheme, host and port, and the proxy it goes through
  bool reused = false;
  std::chrono::steady_clock::time_point idleSince;
  std::uint64_t parkId = 0;  // tells this parking from any other (Remove)
  net::DescriptorSlot slot;  // the traffic budget's share, when the connection is counted there
  // A reverse proxy's limit on the wait for an answer's head, kept across the requests the
  // connection carries (made on first use).
  std::optional<net::Deadline> answerLimit;

  ~ClientConn() { stream.close(); }
};

class IdleConnections {
 public:
  // What becomes of a connection that leaves without being taken (too old, pushed out, all
  // closed); called without the lock held. Empty: it is destroyed where it leaves.
  using Dispose = std::function<void(std::unique_ptr<ClientConn>)>;

  IdleConnections(std::size_t perKey, std::size_t total,
                  std::chrono::steady_clock::duration maxIdle, Dispose dispose = {})
      : perKey_(perKey), total_(total), maxIdle_(maxIdle), dispose_(std::move(dispose)) {}
  ~IdleConnections() { CloseAll(); }

  // The most recently parked live connection for `key`, or null.
  std::unique_ptr<ClientConn> Take(const std::string& key);
  // Parks a connection; when the limits are reached the oldest one goes.
  void Put(std::unique_ptr<ClientConn> conn);
  // The connection parked for `key` with `parkId`, when it is still there.
  std::unique_ptr<ClientConn> Remove(const std::string& key, std::uint64_t parkId);
  void CloseAll();
  // Closes the connections idle for too long; when any are left, the time the next one expires.
  std::optional<std::chrono::steady_clock::time_point> CloseExpired();
  std::size_t Size() const;

 private:
  const std::size_t perKey_;
  const std::size_t total_;
  const std::chrono::steady_clock::duration maxIdle_;
  const Dispose dispose_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<ClientConn>>> byKey_;
  std::size_t size_ = 0;
};

}  // namespace quelt::platform::http
