// A request or response body read as a stream, so that large bodies pass in bounded memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"

namespace quelt::platform::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `buffer.size()` bytes; 0 means the body has ended.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(boost::asio::mutable_buffer buffer) = 0;
};

// A body held in memory.
std::shared_ptr<Body> StringBody(std::string data);

// The empty body.
std::shared_ptr<Body> EmptyBody();

// A body that gives `prefix` first and then what `rest` gives.
std::shared_ptr<Body> PrefixedBody(std::string prefix, std::shared_ptr<Body> rest);

// Reads the whole body; fails with "http: body too large" beyond `limit` bytes.
boost::asio::awaitable<Result<std::string>> ReadAll(Body& body, std::size_t limit);

}  // namespace quelt::platform::http
