/*
 * Carries session cookies between HTTP headers and the process-wide session table. A request's
 * Cookie fields are searched for the table's cookie name, the table finds or makes the session,
 * and any Set-Cookie text it returns goes into the response. Renewal also clears earlier cookies
 * of that name from the response, and StripCookie rewrites the Cookie fields without one name. No
 * state is kept here.
 */
#include "vadrel/webapp/http_session.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "vadrel/webapp/session_table.h"

namespace quelt::vadrel::webapp {

namespace http = boost::beast::http;

namespace {

void setSessionCookie(platform::http::ResponseWriter& w, const std::string& name,
                      const std::string& value) {
  auto& header = w.Header();
  // The "=" keeps the match to the whole name: with SESSID, a cookie SESSID2=x stays.
  const std::string prefix = name + "=";
  for (auto it = header.find(http::field::set_cookie); it != header.end();) {
    // Walks on from the first Set-Cookie field and stops at another name, so it relies on fields
    // of one name standing together.
    if (it->name() != http::field::set_cookie) break;
    if (std::string_view(it->value()).starts_with(prefix))
      it = header.erase(it);
    else
      ++it;
  }
  header.insert(http::field::set_cookie, value);
}

}  // namespace

std::shared_ptr<Session> StartSession(platform::http::ResponseWriter* w,
                                      const platform::http::Request* r) {
  if (!w || !r) return nullptr;
  SessionTable& table = Sessions();
  const std::string name = table.CookieName();
  std::optional<std::string> cookie;
  // The first cookie of the name wins, across several Cookie fields too; one with an empty value
  // also ends the search.
  for (auto [it, end] = r->header.equal_range(http::field::cookie); it != end && !cookie; ++it)
    cookie = CookieValue(it->value(), name);
  Started s = table.StartSession(cookie, r->tls.has_value());
  if (!s.setCookie.empty()) w->Header().insert(http::field::set_cookie, s.setCookie);
  return s.session;
}

std::shared_ptr<Session> RenewSession(platform::http::ResponseWriter& w,
                                      const platform::http::Request& r, Session& session,
                                      std::string_view scope) {
  SessionTable& table = Sessions();
  Started s = table.Renew(session, r.tls.has_value(), scope);
  // StartSession may already have put a cookie for the old id into this response; left there, the
  // browser would get two values for one name. Callers go on with the returned session, not with
  // `session`.
  setSessionCookie(w, table.CookieName(), s.setCookie);
  return s.session;
}

void ResetExpiration(Session& session, platform::http::ResponseWriter& w) {
  w.Header().insert(http::field::set_cookie, Sessions().ResetExpiration(session));
}

void StripCookie(platform::http::Fields& header, std::string_view name) {
  // The new values are gathered first because the loop reads views into the fields that the erase
  // below destroys.
  std::vector<std::string> kept;
  bool found = false;
  for (auto [it, end] = header.equal_range(http::field::cookie); it != end; ++it) {
    std::string rest;
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto semi = value.find(';');
      const std::string_view part = platform::TrimSpace(value.substr(0, semi));
      value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        found = true;
        continue;
      }
      // Empty parts go as well: taking b out of "a=1;; b=2; c=3" leaves "a=1; c=3". A part without
      // "=" is kept.
      if (part.empty()) continue;
      if (!rest.empty()) rest += "; ";
      rest += part;
    }
    kept.push_back(std::move(rest));
  }
  // Without a match the fields keep their exact text, spacing included.
  if (!found) return;
  header.erase(http::field::cookie);
  for (auto& value : kept)
    if (!value.empty()) header.insert(http::field::cookie, value);
}

}  // namespace quelt::vadrel::webapp
