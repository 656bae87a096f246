// What the access-protection steps share: the cookie sessions they keep their log-in state in
// (named and swept from the first such step on), the per-rule names of those values, the way
// back after a log-in, and writing their pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "quelt/modules/relay/handler.h"
#include "vadrel/webapp/session.h"

namespace quelt::relay {

inline constexpr std::string_view SessionCookieName = "QUELT_SESSION";

// Names the session cookie and starts the sweeper of the process-wide table; once per process.
void InitAccessSessions();

// The cookie session of the request; it may set the cookie on the response.
std::shared_ptr<vadrel::webapp::Session> AccessSession(ResponseWriterCloser& w,
                                                       const platform::http::Request& r);

// Log-in state counts only for the rule it was gained on, though the session table is shared by
// every rule: each value name is scoped by the rule's domain.
std::string RuleValue(std::string_view domain, std::string_view name);

// Where a refused request is to be sent back to: its path and query as received.
std::string RequestedURL(const platform::http::Request& r);
// A redirect target that stays on this site: a path beginning with one slash, else "/".
std::string SameSiteTarget(std::string_view url);

// Redirects (302) to the session's stored request URL of the rule, or "/", and forgets it.
boost::asio::awaitable<void> RedirectToRequested(ResponseWriterCloser& w,
                                                 const platform::http::Request& r,
                                                 vadrel::webapp::Session& session,
                                                 std::string_view domain);

// An HTML page with status 200.
boost::asio::awaitable<void> WritePage(ResponseWriterCloser& w, std::string_view html);

}  // namespace quelt::relay
