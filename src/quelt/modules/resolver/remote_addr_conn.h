// The stream the per-rule servers are handed: an in-memory pipe end that reports the internet
// client's address (and a random port) as its remote address, so that every chain step and log
// line sees the real client rather than the pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/net/stream.h"

namespace quelt::resolver {

using platform::net::Stream;

struct remoteAddr {
  std::string address;  // an IP address
  int port = 0;

  std::string Network() const { return "tcp"; }
  // "%s:%d", or "[%s]:%d" for an IPv6 address.
  std::string String() const;
};

// Called with the remote address just before the wrapped stream is closed (once).
using CloseFunc = std::function<void(const remoteAddr&)>;

// With `writeTo`, writes skip `c` and go straight there (a rule server answering into its flow,
// not through the pipe and a copy); closing still closes `c` alone.
Stream NewRemoteAddrConn(Stream c, remoteAddr remote, CloseFunc closeFunc = nullptr,
                         Stream writeTo = Stream());

}  // namespace quelt::resolver
