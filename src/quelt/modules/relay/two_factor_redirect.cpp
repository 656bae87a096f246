/*
 * Lets a request through once its access session is marked as past the second factor, and
 * otherwise answers it with a page or a redirect. During set-up a generated key waits in the
 * visitor's session until a code proves it; then adopt puts its secret into the cell shared by the
 * rule's chains, and commit saves it in the background. Later log-ins check codes against that
 * cell, and useStep accepts each time step once. Both ways in renew the session before marking it.
 */
#include "quelt/modules/relay/two_factor_redirect.h"

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/blocking.h"
#include "platform/http/form.h"
#include "platform/http/redirect.h"
#include "platform/qr/qr.h"
#include "platform/totp/totp.h"
#include "quelt/configuration.h"
#include "quelt/modules/relay/access.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::relay {
namespace {

namespace totp = platform::totp;
using platform::http::Redirect;

constexpr std::string_view otpPath = "/two-factor/otp";
constexpr std::string_view setupPath = "/two-factor/setup";
constexpr int qrSize = 200;

// Changes ASCII letters only, whatever the locale: 'a' is 97 and becomes 65, 'A'.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

// Members are initialised in the order they are declared, so domain_ is filled before secret_ and
// throttle_ read it. The parameter has been moved from by then, hence the member is used.
TwoFactorRedirect::TwoFactorRedirect(PageLook look, std::string domain, std::string otp)
    : Look(std::move(look)),
      domain_(std::move(domain)),
      secret_(cellFor(domain_, std::move(otp))),
      throttle_(RuleThrottle(domain_)) {
  InitAccessSessions();
}

std::shared_ptr<TwoFactorRedirect::SecretCell> TwoFactorRedirect::cellFor(const std::string& domain,
                                                                          std::string otp) {
  auto cell = PerRule<SecretCell>(domain);
  // Steps are made from the rule as the configuration holds it, so the newest knows best.
  std::lock_guard cellLock(cell->mutex);
  // A different secret starts with no used steps. The same secret keeps its last step, so building
  // the chain again does not make a used code valid once more.
  if (cell->otp != otp) cell->lastStep = std::numeric_limits<std::int64_t>::min();
  cell->otp = std::move(otp);
  return cell;
}

// Returns a copy taken under the lock, since a set-up in another request can fill the secret at
// any moment.
std::string TwoFactorRedirect::Secret() const {
  std::lock_guard lock(secret_->mutex);
  return secret_->otp;
}

boost::asio::awaitable<Served> TwoFactorRedirect::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                        RequestPtr request) {
  auto& w = *writer;
  auto& r = *request;
  const auto session = AccessSession(w, r);
  if (session->GetString(RuleValue(domain_, "Auth2FA")) == "true")
    co_return Served{ResponseContinue, writer, request};

  const bool hasSecret = !Secret().empty();
  // Once a secret exists the set-up path is no longer served: such a request falls through to the
  // last branch and is sent to the passcode page.
  if (r.path == otpPath)
    co_await passcode(w, r, *session);
  else if (r.path == setupPath && !hasSecret)
    co_await setup(w, r, *session);
  else if (r.path.find("favicon") != std::string::npos)
    co_await Redirect(w, r, "/", 404);
  else {
    // Remembered here too, so the passcode leads on to the page asked for after the log-in.
    if (r.path != setupPath) RememberRequestedURL(*session, domain_, r);
    co_await Redirect(w, r, hasSecret ? otpPath : setupPath, 302);
  }
  co_return Served{ResponseSent, writer, request};
}

// Shows the form on GET and checks a code on POST. A refused attempt, a wrong code and an
// unreadable form all end on the same page, which does not tell them apart.
boost::asio::awaitable<void> TwoFactorRedirect::passcode(ResponseWriterCloser& w,
                                                         platform::http::Request& r,
                                                         vadrel::webapp::Session& session) {
  const std::string method = upper(r.method);
  if (method == "GET") {
    if (Secret().empty())
      co_await Redirect(w, r, setupPath, 302);
    else
      co_await WritePage(w, TwoFactorPage(Look));
    co_return;
  }
  if (method != "POST") {
    co_await Redirect(w, r, otpPath, 404);
    co_return;
  }
  auto form = co_await platform::http::ParseForm(r);
  // One copy serves both the check and useStep, so a secret that changes while the attempt waits
  // for its turn is noticed there.
  const std::string secret = Secret();
  if (form && !secret.empty()) {
    // Counted per session and per address; the rule's budget bounds them all together, and a
    // session and address that never failed are checked at once.
    const auto prefix = ClientPrefix(r);
    // Without an address prefix only the session key is left, and a visitor can get a new session
    // at will; the attempt then counts as not identified and is held to the budget.
    std::vector<std::string> keys{"session|" + session.ID};
    if (prefix) keys.push_back("address|" + *prefix);
    // The turn is taken before the code is looked at, so a refused attempt learns nothing about
    // it.
    if (!co_await throttle_->passcodes.Admit(keys, prefix.has_value())) {
      if (FailureLineAllowed())
        trace::Warnf("too many failed passcodes for domain '%s', refused", domain_);
      co_await WritePage(w, TwoFactorPage(Look));
      co_return;
    }
    const auto step = totp::ValidStep(platform::TrimSpace(form->post.Get("otp")), secret);
    // A code can match and still fail here, when its step was used already. Two requests with the
    // same code cannot both pass, because useStep compares and records under one lock.
    if (step && useStep(secret, *step)) {
      // Needs the same keys that Admit was given, or the failure booked there would stay on the
      // others.
      throttle_->passcodes.Succeeded(keys);
      // The mark goes on the renewed session that is returned, not on the one the request came
      // with.
      const auto fresh = RenewAccessSession(w, r, session, domain_);
      fresh->Set(RuleValue(domain_, "Auth2FA"), std::string("true"));
      co_await RedirectToRequested(w, r, *fresh, domain_);
      trace::Infof("otp validated, setting auth in session");
      co_return;
    }
  }
  if (FailureLineAllowed()) trace::Warnf("failed two-factor passcode for domain '%s'", domain_);
  co_await WritePage(w, TwoFactorPage(Look));
}

boost::asio::awaitable<void> TwoFactorRedirect::setup(ResponseWriterCloser& w,
                                                      platform::http::Request& r,
                                                      vadrel::webapp::Session& session) {
  trace::Debugf("inside serveAuthSetup() function");
  const std::string method = upper(r.method);
  if (method == "POST") {
    co_await setupCheck(w, r, session);
    co_return;
  }
  if (method != "GET") {
    trace::Debugf("serve auth setup invalid method");
    co_await Redirect(w, r, "/", 404);
    co_return;
  }
  trace::Debugf("serve auth setup GET method");
  // Each GET makes a new key and replaces the one in the session, so after a reload only the
  // newest QR code can complete the set-up.
  auto key = totp::Generate(std::string(TotpIssuer), domain_);
  if (!key) {
    trace::Errorf("%s", key.error().text());
    w.WriteHeader(500);
    co_return;
  }
  std::string png;
  // A failed image is logged but does not stop the page: png stays empty and the key is stored all
  // the same.
  if (auto image = platform::qr::EncodePNG(key->URL(), platform::qr::Level::M, qrSize))
    png = std::move(*image);
  else
    trace::Errorf("%s", image.error().text());
  session.Set(RuleValue(domain_, "otpSetupQR"), std::vector<unsigned char>(png.begin(), png.end()));
  session.Set(RuleValue(domain_, "otpSetupKey"), *key);
  co_await WritePage(w, TwoFactorSetupPage(Look, platform::Base64Encode(png)));
}

// Checks the first code against the key that setup left in the session. A bad form, a missing key
// or a wrong code leads back to the set-up page, whose GET makes a new key.
boost::asio::awaitable<void> TwoFactorRedirect::setupCheck(ResponseWriterCloser& w,
                                                           platform::http::Request& r,
                                                           vadrel::webapp::Session& session) {
  trace::Debugf("serve auth setup POST method");
  auto form = co_await platform::http::ParseForm(r);
  if (!form) {
    trace::Errorf("%s", form.error().text());
    co_await Redirect(w, r, setupPath, 302);
    co_return;
  }
  const std::string keyName = RuleValue(domain_, "otpSetupKey");
  const std::any stored = session.Get(keyName);
  if (!stored.has_value()) {
    trace::Errorf("OTP key expected not found in session");
    co_await Redirect(w, r, setupPath, 302);
    co_return;
  }
  // Points into the local copy `stored`, so it stays valid after the session's entry is erased
  // below.
  const auto* key = std::any_cast<totp::Key>(&stored);
  if (!key) {
    trace::Errorf("otp key in session is not a TOTP key");
    co_await Redirect(w, r, setupPath, 302);
    co_return;
  }
  const std::string code(platform::TrimSpace(form->all.Get("otp")));
  trace::Debugf("otp key in session is non-nil, will try to validate with input");
  const auto step = totp::ValidStep(code, key->Secret);
  if (!step) {
    if (FailureLineAllowed())
      trace::Warnf("could not validate the passcode from the user, make them try again...");
    co_await Redirect(w, r, setupPath, 302);
    co_return;
  }
  trace::Debugf("validated setup passcode");
  // Erased before adopt decides, so the pending key is gone from the session whether this set-up
  // wins or loses.
  session.Erase(RuleValue(domain_, "otpSetupQR"));
  session.Erase(keyName);
  const std::string secret = key->Secret;
  if (!adopt(secret, *step)) {
    // Another set-up finished first: only its secret opens the site now.
    trace::Warnf("two-factor secret of '%s' was set up meanwhile, the passcode must come from it",
                 domain_);
    co_await Redirect(w, r, otpPath, 302);
    co_return;
  }
  const auto fresh = RenewAccessSession(w, r, session, domain_);
  fresh->Set(RuleValue(domain_, "Auth2FA"), std::string("true"));
  co_await RedirectToRequested(w, r, *fresh, domain_);
  // The secret is in force already; the save (with its fsync) need not hold up the answer.
  boost::asio::post(platform::BlockingPool(),
                    [domain = domain_, secret] { commit(domain, secret); });
}

// The test for empty and the write share one lock, so of two set-ups finishing together just one
// gets true. Recording the step as well keeps the set-up code from being entered again on the
// passcode page.
bool TwoFactorRedirect::adopt(const std::string& secret, std::int64_t step) {
  std::lock_guard lock(secret_->mutex);
  if (!secret_->otp.empty()) return false;
  secret_->otp = secret;
  secret_->lastStep = step;
  return true;
}

bool TwoFactorRedirect::useStep(const std::string& secret, std::int64_t step) {
  std::lock_guard lock(secret_->mutex);
  // With 100 as the last step, 100 and 99 are refused and 101 is taken.
  if (secret_->otp != secret || step <= secret_->lastStep) return false;
  secret_->lastStep = step;
  return true;
}

// Static and given its own copies, because it runs on the blocking pool and may outlive the
// request and this object.
void TwoFactorRedirect::commit(const std::string& domain, const std::string& secret) {
  bool found = false;
  auto saved = SaveConfiguration([&](Configuration& config) {
    std::shared_ptr<hubs::HttpService> current;
    for (const auto& rule : config.Https)
      if (rule && rule->Domain == domain) {
        current = rule;
        break;
      }
    // A rule removed meanwhile stays removed: writing it back would bring it back to life.
    if (!current) return;
    found = true;
    // The change is made on a copy that then replaces the rule, so anyone still holding the old
    // object sees it unchanged.
    auto updated = std::make_shared<hubs::HttpService>(*current);
    updated->OTP = secret;
    config.UpdateHttpRule(std::move(updated));
  });
  // Asked first, because a save without the rule in it may succeed and still not hold the secret.
  if (!found)
    trace::Errorf("rule '%s' is no longer in the configuration, two-factor secret not saved",
                  domain);
  else if (!saved)
    trace::Errorf("%s", saved.error().text());
}

}  // namespace quelt::relay
