/*
 * Turns a rule's settings into the ordered steps that handle its HTTP requests. Optional steps are
 * added only when their setting is present, and the last step is the one that produces the
 * content: a proxy, a file server or a placeholder page. The order matters, because a step that
 * answers a request keeps it from the steps after it.
 */
#include "quelt/modules/resolver/chain_setup.h"

#include "quelt/modules/acme/acme.h"
#include "quelt/modules/inspector/relay_step.h"
#include "quelt/modules/relay/acme_challenger.h"
#include "quelt/modules/relay/auth_redirect.h"
#include "quelt/modules/relay/file_server.h"
#include "quelt/modules/relay/forwarder.h"
#include "quelt/modules/relay/hello_world.h"
#include "quelt/modules/relay/host_rewrite.h"
#include "quelt/modules/relay/reverse_proxy.h"
#include "quelt/modules/relay/secure_redirect.h"
#include "quelt/modules/relay/two_factor_redirect.h"
#include "quelt/modules/relay/url_redirect.h"

namespace quelt::resolver {
namespace {

// The step that answers when no earlier one did; none when the reverse proxy cannot be made.
std::shared_ptr<relay::Handler> terminalStep(const hubs::HttpService& s) {
  // The cases run from the most specific to the least, so the order of the tests matters. An
  // upstream URL wins over a destination, and a web root combined with either gives one proxy that
  // receives both. With WebRoot and Destination set and no UpstreamURL, the second case applies;
  // tested first, the plain file server would hide it.
  if (!s.WebRoot.empty() && !s.UpstreamURL.empty())
    return relay::NewReverseProxyURL(s.WebRoot, s.UpstreamURL, s.InsecureUpstream, s.Domain);
  if (!s.WebRoot.empty() && !s.Destination.empty())
    return relay::NewReverseProxy(s.WebRoot, s.Destination, s.Port, s.InsecureUpstream, s.Domain);
  if (!s.WebRoot.empty()) return std::make_shared<relay::FileServer>(s.WebRoot, s.DefaultDoc);
  if (!s.UpstreamURL.empty())
    return relay::NewReverseProxyURL("", s.UpstreamURL, s.InsecureUpstream, s.Domain);
  if (!s.Destination.empty())
    return relay::NewReverseProxy("", s.Destination, s.Port, s.InsecureUpstream, s.Domain);
  return std::make_shared<relay::HelloWorld>();
}

}  // namespace

void setupHttpChain(const std::shared_ptr<hubs::HttpService>& rule, relay::Chain& chain,
                    const std::shared_ptr<Listener>& queue) {
  const auto& s = *rule;
  chain.Add(std::make_shared<relay::Forwarder>());
  // Before the certificate manager is set up there is no challenge handler; the step then
  // answers challenge requests with 500 instead of passing them to the site.
  if (s.UseLetsEnc) chain.Add(std::make_shared<relay::ACMECHallenger>(acme::GetHandler()));
  // Comes after the challenge step, so that a certificate challenge arriving over plain HTTP is
  // answered before any redirect or login can get in its way.
  if (s.Redirect) chain.Add(std::make_shared<relay::SecureRedirect>());
  const relay::PageLook look = relay::PageLookOf(s);
  if (!s.Password.empty() || !s.BasicHttpAuth.empty())
    chain.Add(std::make_shared<relay::AuthRedirect>(s.Domain, look, s.Password, s.BasicHttpAuth));
  // The second factor follows the password step and is added only for rules with a password; basic
  // authentication alone does not bring it in.
  if (s.Requires2FA && !s.Password.empty())
    chain.Add(std::make_shared<relay::TwoFactorRedirect>(look, s.Domain, s.OTP));
  if (!s.RedirectURL.empty()) chain.Add(relay::NewURLRedirect(s.RedirectURL));
  if (!s.RewriteHost.empty())
    chain.Add(std::make_shared<relay::HostRewrite>(s.Domain, s.RewriteHost));
  // Placed behind the login, redirect and host rewrite steps, so it sees the requests those let
  // through, in the form they leave them.
  if (s.Inspect) chain.Add(std::make_shared<inspector::Relay>(queue));
  chain.Add(terminalStep(s));
}

}  // namespace quelt::resolver
