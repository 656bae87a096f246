#include "vadrel/webapp/http_session.h"

#include <optional>
#include <string>

#include "vadrel/webapp/session_table.h"

namespace quelt::vadrel::webapp {

namespace http = boost::beast::http;

std::shared_ptr<Session> StartSession(platform::http::ResponseWriter* w,
                                      const platform::http::Request* r) {
  if (!w || !r) return nullptr;
  SessionTable& table = Sessions();
  const std::string name = table.CookieName();
  std::optional<std::string> cookie;
  for (auto [it, end] = r->header.equal_range(http::field::cookie); it != end && !cookie; ++it)
    cookie = CookieValue(it->value(), name);
  Started s = table.StartSession(cookie);
  if (!s.setCookie.empty()) w->Header().insert(http::field::set_cookie, s.setCookie);
  return s.session;
}

void ResetExpiration(Session& session, platform::http::ResponseWriter& w) {
  w.Header().insert(http::field::set_cookie, Sessions().ResetExpiration(session));
}

}  // namespace quelt::vadrel::webapp
