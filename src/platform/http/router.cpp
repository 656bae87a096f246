#include "platform/http/router.h"

#include "platform/http/redirect.h"

namespace quelt::platform::http {
namespace {

// True when CleanPath would keep the path as it is (trailing slash aside): it is rooted and has
// no empty, "." or ".." segment. Most requests are, and need no cleaned copy.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::string_view rest = p.substr(1); !rest.empty();) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The clean form of a request path, keeping a trailing slash.
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? p : "/" + p;
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// A 301 to `target` (an escaped path) with the request's query.
boost::asio::awaitable<void> movedTo(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  co_await Redirect(w, r, target, 301);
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

// The routes hand a request on without a coroutine frame of their own; only a redirect has one.
boost::asio::awaitable<void> ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.method != "CONNECT" && !isCleanPath(r.path)) {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) return movedTo(w, r, EscapePath(clean));
  }
  std::string redirect;
  auto handler = match(r.path, redirect);
  if (!redirect.empty()) return movedTo(w, r, EscapePath(redirect));
  if (!handler) return NotFound(w);
  return handler->ServeHTTP(w, r);
}

}  // namespace quelt::platform::http
