// The hand-over of a new inbound flow: the pool calls Resolve for the first Data frame of an
// unknown connection id; the resolver attaches a local end to the flow (SetClient) and starts
// its copy loop. A failing resolver closes the flow itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "platform/error.h"

namespace quelt::tunnel {

class Conn;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                                       std::shared_ptr<Conn> conn) = 0;
};

// Drops every flow: "null resolving does nothing".
class NullResolver final : public Resolver {
 public:
  boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                               std::shared_ptr<Conn> conn) override;
};

}  // namespace quelt::tunnel
