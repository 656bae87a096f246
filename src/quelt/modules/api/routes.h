// The paths of the management API and the router that matches them exactly: no cleaning, no
// subtrees, so "/ping/" or "//ping" reach the unknown-path answer like any other path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/handler.h"

namespace quelt::api {

class APIResolver;

using Endpoint = boost::asio::awaitable<void> (APIResolver::*)(platform::http::ResponseWriter&,
                                                               platform::http::Request&);

struct Route {
  std::string_view path;
  Endpoint endpoint;
};

std::span<const Route> Routes();

class Router final : public platform::http::Handler {
 public:
  explicit Router(std::weak_ptr<APIResolver> api);
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                         platform::http::Request& r) override;

 private:
  std::weak_ptr<APIResolver> api_;
  std::unordered_map<std::string, Endpoint> routes_;
};

}  // namespace quelt::api
