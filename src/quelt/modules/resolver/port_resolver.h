// The resolver of a TCP port rule, and of the HTTPS flow of a rule whose TLS is passed through
// unopened: each flow is joined to a fresh TCP connection to the local destination.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel/resolver.h"

namespace quelt::resolver {

class Port final : public tunnel::Resolver {
 public:
  Port(std::uint64_t flowID, std::string dest, int port)
      : flowID_(flowID), dest_(std::move(dest)), port_(port) {}

  boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                               std::shared_ptr<tunnel::Conn> conn) override;

  std::uint64_t flowID() const { return flowID_; }
  const std::string& dest() const { return dest_; }
  int port() const { return port_; }

 private:
  std::uint64_t flowID_;
  std::string dest_;
  int port_;
};

}  // namespace quelt::resolver
