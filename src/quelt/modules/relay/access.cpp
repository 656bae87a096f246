/*
 * Holds what the log-in steps have in common around one shared session table. A refused request
 * has its URL stored under a name scoped by the rule's domain; after the log-in that value is
 * read, reduced to a local path, erased and used as the redirect target. Beside this, it derives
 * the key by which failed attempts are counted per client and caps the warnings about them. The
 * session set-up runs once per process.
 */
#include "quelt/modules/relay/access.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "platform/blocking.h"
#include "platform/http/redirect.h"
#include "platform/net/address.h"
#include "quelt/modules/relay/secure_redirect.h"
#include "quelt/modules/relay/session.h"
#include "quelt/modules/trace/trace.h"
#include "vadrel/webapp/http_session.h"
#include "vadrel/webapp/sweeper.h"

namespace quelt::relay {

// The options are read, changed and set back, so all but the cookie name keep their values. The
// name is set before the sweeper starts.
void InitAccessSessions() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& table = vadrel::webapp::Sessions();
    auto options = table.GetOptions();
    options.SESSID = std::string(SessionCookieName);
    table.SetOptions(std::move(options));
    // The sweeper's short locked passes need no engine thread of their own.
    vadrel::webapp::StartSweeper(platform::BlockingPool().get_executor());
  });
}

std::shared_ptr<vadrel::webapp::Session> AccessSession(ResponseWriterCloser& w,
                                                       const platform::http::Request& r) {
  return vadrel::webapp::StartSession(&w, &r);
}

std::shared_ptr<vadrel::webapp::Session> RenewAccessSession(ResponseWriterCloser& w,
                                                            const platform::http::Request& r,
                                                            vadrel::webapp::Session& session,
                                                            std::string_view domain) {
  return vadrel::webapp::RenewSession(w, r, session, domain);
}

// Both schedules keep their defaults except for the hourly budget.
RuleThrottles::RuleThrottles()
    : access([] {
        ThrottleSchedule s;
        s.budget = AccessBudgetPerHour;
        return s;
      }()),
      passcodes([] {
        ThrottleSchedule s;
        s.budget = PasscodeBudgetPerHour;
        return s;
      }()) {}

std::optional<std::string> ClientPrefix(const platform::http::Request& r) {
  std::string host = r.remoteAddr;
  if (auto hp = platform::net::SplitHostPort(r.remoteAddr)) host = hp->first;
  if (host.empty() || host == NoClientAddress) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  // A host that is no IP address is still counted, under its own text.
  if (ec) return host;
  // Must come before the masking: a mapped address begins with eight zero bytes, so all IPv4
  // clients seen this way would otherwise share the key "::/64".
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The held-back count is reported only along with a line that may itself be written, so the report
// cannot add to a flood.
bool CappedLineAllowed(LineCap& cap, std::string_view what) {
  const auto verdict = cap.Take();
  if (verdict.write && verdict.heldBack > 0)
    trace::Warnf("%d %s were not logged (too many)", verdict.heldBack, what);
  return verdict.write;
}

bool FailureLineAllowed() {
  // A few per second at most; trace.log stays small under any flood.
  static LineCap cap(20);
  return CappedLineAllowed(cap, "failed access attempts");
}

std::string RuleValue(std::string_view domain, std::string_view name) {
  std::string key(name);
  key += '@';
  key += domain;
  return key;
}

std::string RequestedURL(const platform::http::Request& r) {
  std::string url = RedirectPath(r);
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  return url;
}

void RememberRequestedURL(vadrel::webapp::Session& session, std::string_view domain,
                          const platform::http::Request& r) {
  const std::string key = RuleValue(domain, "Requested-URL");
  // The first refused request wins, so later ones, such as those for a page's images, do not
  // replace it. An empty stored value counts as none.
  if (const auto url = session.GetString(key); url && !url->empty()) return;
  std::string url = RequestedURL(r);
  if (url.size() <= MaxRequestedURL) session.Set(key, std::move(url));
}

// Only the path is rewritten; the query is split off first and put back unchanged, so slashes
// inside it survive. "/\host/a?x=//b" comes out as "/host/a?x=//b".
std::string SameSiteTarget(std::string_view url) {
  if (url.empty() || url.front() != '/') return "/";
  const auto q = url.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : url.substr(q);
  const std::string_view rawPath = url.substr(0, q);
  // Cleaned first, as the redirect writer will clean it, so no dot segment can bring two
  // slashes together afterwards.
  std::string path = platform::http::CleanPath(rawPath);
  // Cleaning drops a trailing slash, which can name a different resource, so it is restored; the
  // root alone is left as it is.
  if (rawPath.size() > 1 && rawPath.back() == '/' && path.back() != '/') path += '/';
  // "//host" and "/\host" would leave the site; browsers read a backslash as a slash.
  const auto rest = path.find_first_not_of("/\\");
  path = rest == std::string::npos ? "/" : "/" + path.substr(rest);
  return path + std::string(query);
}

boost::asio::awaitable<void> RedirectToRequested(ResponseWriterCloser& w,
                                                 const platform::http::Request& r,
                                                 vadrel::webapp::Session& session,
                                                 std::string_view domain) {
  const std::string key = RuleValue(domain, "Requested-URL");
  const auto requested = session.GetString(key);
  const std::string target = requested && !requested->empty() ? SameSiteTarget(*requested) : "/";
  // Erased once the target has been copied, so the next refused request can store its own URL.
  session.Erase(key);
  co_await platform::http::Redirect(w, r, target, 302);
}

boost::asio::awaitable<void> WritePage(ResponseWriterCloser& w, std::string_view html) {
  w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  co_await w.Write(html);
}

}  // namespace quelt::relay
