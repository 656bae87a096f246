// A time-based one-time passcode after the password log-in. Until the rule has a secret, the
// first visitor past the password sets up an authenticator from a QR code; the first passcode
// that proves it makes that secret the rule's, stored in the configuration.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quelt/modules/relay/auth_pages.h"
#include "quelt/modules/relay/handler.h"
#include "quelt/modules/relay/throttle.h"
#include "vadrel/webapp/session.h"

namespace quelt::relay {

struct RuleThrottles;

inline constexpr std::string_view TotpIssuer = "Ferrovane-Client";

class TwoFactorRedirect final : public Handler {
 public:
  // `otp` is the rule's secret, empty until the first set-up.
  TwoFactorRedirect(PageLook look, std::string domain, std::string otp);

  std::string Name() const override { return "twofactor-redirect"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

  std::string Secret() const;

  const PageLook Look;

 private:
  boost::asio::awaitable<void> passcode(ResponseWriterCloser& w, platform::http::Request& r,
                                        vadrel::webapp::Session& session);
  boost::asio::awaitable<void> setup(ResponseWriterCloser& w, platform::http::Request& r,
                                     vadrel::webapp::Session& session);
  boost::asio::awaitable<void> setupCheck(ResponseWriterCloser& w, platform::http::Request& r,
                                          vadrel::webapp::Session& session);
  // Makes `secret` the step's secret unless another set-up did so first; false then. `step` is
  // the time step of the code that proved it, which no later passcode may repeat.
  bool adopt(const std::string& secret, std::int64_t step);
  // Takes the code of time step `step` for `secret` once: false for a step already used (or an
  // older one), or when the rule's secret has changed meanwhile.
  bool useStep(const std::string& secret, std::int64_t step);
  // Writes the secret into the rule as the configuration holds it now, and saves.
  static void commit(const std::string& domain, const std::string& secret);

  // The secret of a rule, shared by the steps of its HTTP and HTTPS chains, so a set-up through
  // one of them ends the set-up through the other too.
  struct SecretCell {
    std::mutex mutex;  // guards otp and lastStep
    std::string otp;
    // The time step of the last code accepted for otp: a code opens one log-in only.
    std::int64_t lastStep = std::numeric_limits<std::int64_t>::min();
  };
  static std::shared_ptr<SecretCell> cellFor(const std::string& domain, std::string otp);

  const std::string domain_;
  const std::shared_ptr<SecretCell> secret_;
  const std::shared_ptr<RuleThrottles> throttle_;
};

}  // namespace quelt::relay
