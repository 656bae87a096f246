// The cookie sessions on the HTTP server's types: the request's session cookie in, the
// Set-Cookie header of a new or renewed session out, on the process-wide table.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "vadrel/webapp/session.h"

namespace quelt::vadrel::webapp {

// The request's session, made when needed; none when the writer or the request is absent.
std::shared_ptr<Session> StartSession(platform::http::ResponseWriter* w,
                                      const platform::http::Request* r);

// A log-in of `scope` succeeded on `session`: its values under a new id, whose cookie replaces
// any session cookie the response was to set; the old id opens nothing from now on.
std::shared_ptr<Session> RenewSession(platform::http::ResponseWriter& w,
                                      const platform::http::Request& r, Session& session,
                                      std::string_view scope = {});

// Restarts the session's life from now and sets the cookie again with the new expiry.
void ResetExpiration(Session& session, platform::http::ResponseWriter& w);

// Takes every cookie called `name` out of the Cookie headers (a header left empty goes), the
// others stay as they were.
void StripCookie(platform::http::Fields& header, std::string_view name);

}  // namespace quelt::vadrel::webapp
