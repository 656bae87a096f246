#include "quelt/modules/api/routes.h"

#include "quelt/modules/api/api_resolver.h"

namespace quelt::api {

namespace {

constexpr Route routes[] = {
    {"/api/client/v1.0/ping", &APIResolver::ping},
    {"/api/client/v1.0/info", &APIResolver::info},
    {"/api/client/v1.0/config", &APIResolver::getConfig},
    {"/api/client/v1.0/health", &APIResolver::checkHealth},
    {"/api/client/v1.0/traffic/create", &APIResolver::createTrafficRule},
    {"/api/client/v1.0/traffic/update", &APIResolver::updateTrafficRule},
    {"/api/client/v1.0/traffic/delete", &APIResolver::deleteTrafficRule},
    {"/api/client/v1.0/ports/list", &APIResolver::listPorts},
    {"/api/client/v1.0/ports/allocate", &APIResolver::allocatePort},
    {"/api/client/v1.0/ports/release", &APIResolver::releasePort},
    {"/api/client/v1.0/software/update", &APIResolver::updateSoftware},
    {"/api/client/v1.0/software/revert", &APIResolver::revertSoftwareUpdate},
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
