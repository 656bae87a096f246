#include "platform/http/router.h"

#include "platform/http/redirect.h"

namespace quelt::platform::http {
namespace {

// The clean form of a request path, keeping a trailing slash.
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? p : "/" + p;
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace

void ServeMux::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

std::shared_ptr<Handler> ServeMux::match(const std::string& path, std::string& redirectTo) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  // "/tree" with only "/tree/" registered goes to the folder form.
  if (routes_.count(path + "/")) {
    redirectTo = path + "/";
    return nullptr;
  }
  std::shared_ptr<Handler> best;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.empty() || pattern.back() != '/') continue;
    if (path.starts_with(pattern) && pattern.size() > bestLen) {
      best = handler;
      bestLen = pattern.size();
    }
  }
  return best;
}

boost::asio::awaitable<void> ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.method != "CONNECT") {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) {
      std::string target = EscapePath(clean);
      if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
      co_await Redirect(w, r, target, 301);
      co_return;
    }
  }
  std::string redirectTo;
  auto handler = match(r.path, redirectTo);
  if (!redirectTo.empty()) {
    std::string target = EscapePath(redirectTo);
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    co_await Redirect(w, r, target, 301);
    co_return;
  }
  if (!handler) {
    co_await NotFound(w);
    co_return;
  }
  co_await handler->ServeHTTP(w, r);
}

}  // namespace quelt::platform::http
