// The handler interface of the HTTP server: one call per request with its response writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace quelt::platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

}  // namespace quelt::platform::http
