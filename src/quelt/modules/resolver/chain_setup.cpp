#include "quelt/modules/resolver/chain_setup.h"

#include "quelt/modules/relay/file_server.h"
#include "quelt/modules/relay/forwarder.h"
#include "quelt/modules/relay/hello_world.h"
#include "quelt/modules/relay/host_rewrite.h"
#include "quelt/modules/relay/reverse_proxy.h"
#include "quelt/modules/relay/secure_redirect.h"
#include "quelt/modules/relay/url_redirect.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::resolver {
namespace {

// The step that answers when no earlier one did; none when the reverse proxy cannot be made.
std::shared_ptr<relay::Handler> terminalStep(const hubs::HttpService& s) {
  if (!s.WebRoot.empty() && !s.UpstreamURL.empty())
    return relay::NewReverseProxyURL(s.WebRoot, s.UpstreamURL, s.InsecureUpstream);
  if (!s.WebRoot.empty() && !s.Destination.empty())
    return relay::NewReverseProxy(s.WebRoot, s.Destination, s.Port, s.InsecureUpstream);
  if (!s.WebRoot.empty()) return std::make_shared<relay::FileServer>(s.WebRoot, s.DefaultDoc);
  if (!s.UpstreamURL.empty())
    return relay::NewReverseProxyURL("", s.UpstreamURL, s.InsecureUpstream);
  if (!s.Destination.empty())
    return relay::NewReverseProxy("", s.Destination, s.Port, s.InsecureUpstream);
  return std::make_shared<relay::HelloWorld>();
}

}  // namespace

void setupHttpChain(const std::shared_ptr<hubs::HttpService>& rule, relay::Chain& chain,
                    const std::shared_ptr<Listener>&) {
  const auto& s = *rule;
  chain.Add(std::make_shared<relay::Forwarder>());
  if (s.Redirect) chain.Add(std::make_shared<relay::SecureRedirect>());
  if (!s.Password.empty() || !s.BasicHttpAuth.empty()) {
    // This build has no log-in steps yet: a protected site answers 503 rather than open.
    trace::Warnf("%s: access protection is not available, the site is not served", s.Domain);
    return;
  }
  if (!s.RedirectURL.empty()) chain.Add(relay::NewURLRedirect(s.RedirectURL));
  if (!s.RewriteHost.empty())
    chain.Add(std::make_shared<relay::HostRewrite>(s.Domain, s.RewriteHost));
  chain.Add(terminalStep(s));
}

}  // namespace quelt::resolver
