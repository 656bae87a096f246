// Guards a rule's site with HTTP basic authentication, or with a password log-in page and a
// cookie session that remembers the log-in and the page first asked for. A rule with both
// accepts only basic authentication.
#pragma once

#include <memory>
#include <string>

#include "hubs/http_service.h"
#include "quelt/modules/relay/auth_pages.h"
#include "quelt/modules/relay/handler.h"
#include "quelt/modules/relay/throttle.h"
#include "vadrel/webapp/session.h"

namespace quelt::relay {

struct RuleThrottles;

class AuthRedirect final : public Handler {
 public:
  // `password` and `basicHttpAuth` are password hash texts; either may be empty.
  AuthRedirect(std::string domain, PageLook look, std::string password, std::string basicHttpAuth);

  std::string Name() const override { return "auth-redirect"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

  const std::string Domain;
  const PageLook Look;

 private:
  // `session` is none for a rule with basic authentication.
  boost::asio::awaitable<void> unauthenticated(ResponseWriterCloser& w, platform::http::Request& r,
                                               vadrel::webapp::Session* session);

  // Both the basic credentials and the log-in form: checked once the client's turn came.
  boost::asio::awaitable<bool> check(const platform::http::Request& r, const char* kind,
                                     std::string secret, const std::string& hashText);

  const std::string password_;
  const std::string basicHttpAuth_;
  const std::shared_ptr<RuleThrottles> throttle_;
};

// The page look of a rule: its log-in page options, the domain as the title when none is set.
PageLook PageLookOf(const hubs::HttpService& rule);

// Whether `secret` matches the password hash text, worked out on the blocking pool.
boost::asio::awaitable<bool> MatchesHash(std::string secret, std::string hashText);

}  // namespace quelt::relay
