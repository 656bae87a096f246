// Kept-alive connections of one client, waiting for the next request to the same host: a few
// per host, a bounded number in all, each for a limited idle time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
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
  net::DescriptorSlot slot;  // the traffic budget's share, when the connection is counted there
  // A reverse proxy's limit on the wait for an answer's head, kept across the requests the
  // connection carries (made on first use).
  std::optional<net::Deadline> answerLimit;

  ~ClientConn() { stream.close(); }
};

class IdleConnections {
 public:
  IdleConnections(std::size_t perKey, std::size_t total,
                  std::chrono::steady_clock::duration maxIdle)
      : perKey_(perKey), total_(total), maxIdle_(maxIdle) {}
  ~IdleConnections() { CloseAll(); }

  // The most recently parked live connection for `key`, or null.
  std::unique_ptr<ClientConn> Take(const std::string& key);
  // Parks a connection; when the limits are reached the oldest one goes.
  void Put(std::unique_ptr<ClientConn> conn);
  void CloseAll();
  // Closes the connections idle for too long; when any are left, the time the next one expires.
  std::optional<std::chrono::steady_clock::time_point> CloseExpired();
  std::size_t Size() const;

 private:
  const std::size_t perKey_;
  const std::size_t total_;
  const std::chrono::steady_clock::duration maxIdle_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<ClientConn>>> byKey_;
  std::size_t size_ = 0;
};

}  // namespace quelt::platform::http
