// The cookie sessions on the HTTP server's types: the request's session cookie in, the
// Set-Cookie header of a new or renewed session out, on the process-wide table.
#pragma once

#include <memory>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "vadrel/webapp/session.h"

namespace quelt::vadrel::webapp {

// The request's session, made when needed; none when the writer or the request is absent.
std::shared_ptr<Session> StartSession(platform::http::ResponseWriter* w,
                                      const platform::http::Request* r);

// Restarts the session's life from now and sets the cookie again with the new expiry.
void ResetExpiration(Session& session, platform::http::ResponseWriter& w);

}  // namespace quelt::vadrel::webapp
