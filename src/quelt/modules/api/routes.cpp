#include "quelt/modules/api/routes.h"

#include "quelt/modules/api/api_resolver.h"

namespace quelt::api {

namespace {

// A path whose endpoint is not built yet answers as an unknown path does.
constexpr Endpoint unimplemented = &APIResolver::ServeHTTP;

constexpr Route routes[] = {
    {"/api/client/v1.0/ping", &APIResolver::ping},
    {"/api/client/v1.0/info", &APIResolver::info},
    {"/api/client/v1.0/config", &APIResolver::getConfig},
    {"/api/client/v1.0/health", unimplemented},
    {"/api/client/v1.0/traffic/create", unimplemented},
    {"/api/client/v1.0/traffic/update", unimplemented},
    {"/api/client/v1.0/traffic/delete", unimplemented},
    {"/api/client/v1.0/ports/list", unimplemented},
    {"/api/client/v1.0/ports/allocate", unimplemented},
    {"/api/client/v1.0/ports/release", unimplemented},
    {"/api/client/v1.0/software/update", unimplemented},
    {"/api/client/v1.0/software/revert", unimplemented},
};

}  // namespace

std::span<const Route> Routes() {
  return routes;
}

Router::Router(std::weak_ptr<APIResolver> api) : api_(std::move(api)) {
  for (const auto& route : Routes()) routes_.emplace(route.path, route.endpoint);
}

boost::asio::awaitable<void> Router::ServeHTTP(platform::http::ResponseWriter& w,
                                               platform::http::Request& r) {
  auto api = api_.lock();
  if (!api) {
    w.Abort();
    co_return;
  }
  auto it = routes_.find(r.path);
  Endpoint endpoint = it == routes_.end() ? &APIResolver::ServeHTTP : it->second;
  co_await ((*api).*endpoint)(w, r);
}

}  // namespace quelt::api
