/*
 * Decides whether a request may go on to the next step of the chain. Serve takes one of two ways:
 * an Authorization header that starts with "basic" has its credentials matched through check,
 * while any other request is judged by a flag kept in the access session under the rule's domain.
 * What passes neither way goes to unauthenticated, which sends a 401 challenge or the log-in page
 * and also takes the posted password. Both kinds of secret pass the same throttle before their
 * hash is worked out.
 */
#include "quelt/modules/relay/auth_redirect.h"

#include "platform/ascii.h"
#include "platform/blocking.h"
#include "platform/http/basic_auth.h"
#include "platform/http/form.h"
#include "quelt/modules/relay/access.h"
#include "quelt/modules/trace/trace.h"
#include "vadrel/password/password.h"

namespace quelt::relay {
namespace {

std::string realmHeader(std::string_view domain) {
  return "Basic realm=\"" + std::string(domain) + "\" , charset=\"UTF-8\"";
}

}  // namespace

PageLook PageLookOf(const hubs::HttpService& rule) {
  PageLook look{rule.Domain, {}, {}};
  if (rule.AuthPageOpts) {
    if (!rule.AuthPageOpts->Title.empty()) look.Title = rule.AuthPageOpts->Title;
    look.SiteURL = rule.AuthPageOpts->SiteURL;
    look.LogoURL = rule.AuthPageOpts->LogoURL;
  }
  return look;
}

// Both strings are taken by value so that they live in the coroutine frame. The lambda holds
// references to them and runs on the pool while this coroutine is suspended.
boost::asio::awaitable<bool> MatchesHash(std::string secret, std::string hashText) {
  co_return co_await platform::RunBlocking(
      [&] { return vadrel::password::Matches(secret, hashText); });
}

// throttle_ reads the member Domain, since the parameter has been moved from by then. This relies
// on Domain being declared before throttle_ in the class.
AuthRedirect::AuthRedirect(std::string domain, PageLook look, std::string password,
                           std::string basicHttpAuth)
    : Domain(std::move(domain)),
      Look(std::move(look)),
      password_(std::move(password)),
      basicHttpAuth_(std::move(basicHttpAuth)),
      throttle_(RuleThrottle(Domain)) {
  InitAccessSessions();
}

boost::asio::awaitable<bool> AuthRedirect::check(const platform::http::Request& r, const char* kind,
                                                 std::string secret, const std::string& hashText) {
  const auto prefix = ClientPrefix(r);
  std::vector<std::string> keys;
  // The kind is part of the key, so one client has separate keys for its two ways in: "basic|" or
  // "password|" followed by its prefix. Without a prefix the list stays empty, and Admit is told
  // so by its second argument.
  if (prefix) keys.push_back(std::string(kind) + "|" + *prefix);
  if (!co_await throttle_->access.Admit(keys, prefix.has_value())) {
    if (FailureLineAllowed())
      trace::Warnf("[auth-redirect] %s: too many failed attempts for domain '%s', refused",
                   r.remoteAddr, Domain);
    co_return false;
  }
  if (!co_await MatchesHash(std::move(secret), hashText)) co_return false;
  throttle_->access.Succeeded(keys);
  co_return true;
}

boost::asio::awaitable<Served> AuthRedirect::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                   RequestPtr request) {
  auto& w = *writer;
  auto& r = *request;
  // Basic authentication keeps nothing between requests: its rule makes no sessions.
  const auto session = basicHttpAuth_.empty() ? AccessSession(w, r) : nullptr;

  const auto authorization = r.header.find(boost::beast::http::field::authorization);
  // A "basic" header keeps the request out of the session branch even when its credentials can't
  // be read or don't match.
  if (authorization != r.header.end() &&
      platform::AsciiLower(authorization->value()).starts_with("basic")) {
    if (const auto credentials = platform::http::BasicAuth(r)) {
      if (co_await check(r, "basic", credentials->user + ":" + credentials->password,
                         basicHttpAuth_)) {
        w.Header().set(boost::beast::http::field::www_authenticate, realmHeader(Domain));
        co_return Served{ResponseContinue, writer, request};
      }
      if (FailureLineAllowed()) trace::Warnf("failed HTTP basic-auth for domain '%s'", Domain);
    }
  } else if (session) {
    const std::string authKey = RuleValue(Domain, "Auth");
    const auto auth = session->GetString(authKey);
    if (auth == "true") co_return Served{ResponseContinue, writer, request};
    if (!auth || auth->empty()) session->Set(authKey, std::string("false"));
    RememberRequestedURL(*session, Domain, r);
  }
  co_await unauthenticated(w, r, session.get());
  co_return Served{ResponseSent, writer, request};
}

boost::asio::awaitable<void> AuthRedirect::unauthenticated(ResponseWriterCloser& w,
                                                           platform::http::Request& r,
                                                           vadrel::webapp::Session* session) {
  // The log-in page needs a session to record its result, so a request without one gets the
  // challenge too.
  if (!basicHttpAuth_.empty() || !session) {
    w.Header().set(boost::beast::http::field::www_authenticate, realmHeader(Domain));
    w.WriteHeader(401);
    co_return;
  }
  if (platform::AsciiLower(r.path) == "/auth" && platform::AsciiLower(r.method) == "post") {
    auto form = co_await platform::http::ParseForm(r);
    if (form && co_await check(r, "password", form->all.Get("password"), password_)) {
      // The log-in is recorded in the renewed session, and the redirect must read from that one as
      // well.
      const auto fresh = RenewAccessSession(w, r, *session, Domain);
      fresh->Set(RuleValue(Domain, "Auth"), std::string("true"));
      trace::Infof("[auth-redirect] %s: authentication success", r.remoteAddr);
      co_await RedirectToRequested(w, r, *fresh, Domain);
      co_return;
    }
    if (FailureLineAllowed()) {
      trace::Warnf("failed authorization for domain '%s'", Domain);
      trace::Warnf("[auth-redirect] %s: authentication failed", r.remoteAddr);
    }
  }
  // A failed attempt also ends here, so the visitor gets the log-in page again.
  co_await WritePage(w, LoginPage(Look));
}

}  // namespace quelt::relay
