// What the access-protection steps share: the cookie sessions they keep their log-in state in
// (named and swept from the first such step on), the per-rule names of those values, the way
// back after a log-in, and writing their pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "quelt/modules/relay/handler.h"
#include "quelt/modules/relay/throttle.h"
#include "vadrel/webapp/session.h"

namespace quelt::relay {

inline constexpr std::string_view SessionCookieName = "QUELT_SESSION";

// Names the session cookie and starts the sweeper of the process-wide table; once per process.
void InitAccessSessions();

// The cookie session of the request; it may set the cookie on the response.
std::shared_ptr<vadrel::webapp::Session> AccessSession(ResponseWriterCloser& w,
                                                       const platform::http::Request& r);

// A log-in or second factor of the rule for `domain` succeeded on `session`: the same values
// under a new session id (and cookie), so an id known before the log-in opens nothing; the
// sessions logged in on one rule are bounded apart from every other rule's. Use the returned
// session from now on.
std::shared_ptr<vadrel::webapp::Session> RenewAccessSession(ResponseWriterCloser& w,
                                                            const platform::http::Request& r,
                                                            vadrel::webapp::Session& session,
                                                            std::string_view domain);

// The one T of the rule for `domain` while a step holds it: the steps of the rule's HTTP and HTTPS
// chains share it, and rebuilt chains find it again.
template <class T>
std::shared_ptr<T> PerRule(const std::string& domain) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<T>> all;
  std::lock_guard lock(mutex);
  auto& slot = all[domain];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<T>();
    slot = held;
  }
  return held;
}

// What a rule lets through of failed checks: passwords and basic credentials together, and
// passcodes (about 3,000 a day, the pace of one every 30 s), each for the rule as a whole.
inline constexpr std::size_t AccessBudgetPerHour = 1000;
inline constexpr std::size_t PasscodeBudgetPerHour = 125;

// The throttles of failed attempts of one rule; passcodes are counted apart, so a flood of wrong
// passwords touches no count of theirs.
struct RuleThrottles {
  RuleThrottles();
  Throttle access;
  Throttle passcodes;
};

inline std::shared_ptr<RuleThrottles> RuleThrottle(const std::string& domain) {
  return PerRule<RuleThrottles>(domain);
}

// The address the throttle counts a client by: its address without the port, an IPv6 address by
// its /64 (one subscriber's network), none for a flow that carried no address.
std::optional<std::string> ClientPrefix(const platform::http::Request& r);

// Whether a warning that floods may bring is written now: at most `cap`'s number a minute. The
// first line allowed after some were held back says how many ("%d <what> were not logged (too
// many)").
bool CappedLineAllowed(LineCap& cap, std::string_view what);

// Whether a failed-access warning may be written now, under the cap of those lines.
bool FailureLineAllowed();

// Log-in state counts only for the rule it was gained on, though the session table is shared by
// every rule: each value name is scoped by the rule's domain.
std::string RuleValue(std::string_view domain, std::string_view name);

// Where a refused request is to be sent back to: its path and query as received.
std::string RequestedURL(const platform::http::Request& r);
// A longer way back is not kept: the log-in then leads to "/".
inline constexpr std::size_t MaxRequestedURL = 4 << 10;
// Keeps the request's URL as the rule's way back unless the session holds one already.
void RememberRequestedURL(vadrel::webapp::Session& session, std::string_view domain,
                          const platform::http::Request& r);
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
