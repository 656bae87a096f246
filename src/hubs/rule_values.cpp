/*
 * Refuses rule texts that would break apart on their way to a peer, and URLs that cannot be used.
 * Each check returns the first error it meets, and the character scan runs before any URL is
 * parsed.
 */
#include "hubs/rule_values.h"

#include <boost/url/parse.hpp>
#include <initializer_list>
#include <utility>

#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/http/url.h"

namespace quelt::hubs {
namespace {

using platform::Sprintf;
using Named = std::pair<const char*, const std::string*>;

// A line break would end a header, a request line or a config line early; a NUL ends a C
// string: such a value never reaches its peer as it was given.
Result<void> noBreaks(std::initializer_list<Named> values) {
  // The view is given its length of 3 because one built from the bare literal would end at the NUL
  // and never search for it. The pointers refer to the caller's rule, which must stay alive during
  // the call.
  for (const auto& [name, value] : values)
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(Sprintf("%s %q cannot hold line breaks or NUL characters", name, *value));
  return platform::ok();
}

Result<void> firewallBreaks(const FwRuleList& list) {
  for (const auto& r : list)
    if (auto ok = noBreaks({{"firewall action", &r.Action}, {"firewall network", &r.Network}}); !ok)
      return ok;
  return platform::ok();
}

// Parsing alone is not enough: a URL from which no endpoint can be derived is refused as well.
Result<void> checkUpstreamURL(const std::string& text) {
  auto url = platform::http::ParseURL(text);
  if (url) {
    if (auto endpoint = platform::http::EndpointOf(*url); !endpoint) return endpoint.error();
    return platform::ok();
  }
  return url.error();
}

}  // namespace

Result<std::string> RedirectOrigin(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Error(Sprintf("parse %q: invalid URL", url));
  // A bare "new.example" parses as a path: it is the host that is missing.
  if (parsed->encoded_host().empty()) return Error(Sprintf("no host in %q", url));
  // Schemes ignore case, so the comparison uses lower case while the error quotes the original.
  // "//new.example" has a host but no scheme and is refused here.
  const std::string scheme = platform::AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return Error(Sprintf("unsupported protocol scheme %q", std::string(parsed->scheme())));
  // The tag selects the value side, since a string could also build an Error.
  return Result<std::string>(boost::system::in_place_value,
                             scheme + "://" + std::string(parsed->encoded_host_and_port()));
}

Result<void> CheckRuleValues(const HttpService& rule) {
  std::initializer_list<Named> texts = {
      {"domain", &rule.Domain},
      {"destination", &rule.Destination},
      {"web root", &rule.WebRoot},
      {"password", &rule.Password},
      {"two-factor secret", &rule.OTP},
      {"basic-auth", &rule.BasicHttpAuth},
      {"redirect URL", &rule.RedirectURL},
      {"host header", &rule.RewriteHost},
      {"upstream URL", &rule.UpstreamURL},
      {"default document", &rule.DefaultDoc},
  };
  // Runs first, so a URL with a line break is reported as such and not as a parse failure.
  if (auto ok = noBreaks(texts); !ok) return ok;
  if (const auto& page = rule.AuthPageOpts)
    if (auto ok = noBreaks({{"log-in page title", &page->Title},
                            {"log-in page logo URL", &page->LogoURL},
                            {"log-in page site URL", &page->SiteURL}});
        !ok)
      return ok;
  if (auto ok = firewallBreaks(rule.Firewall); !ok) return ok;
  // An empty URL means the feature is unset and passes.
  if (!rule.UpstreamURL.empty())
    if (auto ok = checkUpstreamURL(rule.UpstreamURL); !ok)
      return Error::context(Sprintf("invalid upstream URL %q", rule.UpstreamURL), ok.error());
  // The origin itself is discarded; what counts is that one can be derived.
  if (!rule.RedirectURL.empty())
    if (auto origin = RedirectOrigin(rule.RedirectURL); !origin)
      return Error::context(Sprintf("invalid redirect URL %q", rule.RedirectURL), origin.error());
  return platform::ok();
}

Result<void> CheckRuleValues(const PortService& rule) {
  if (auto ok = noBreaks({{"destination", &rule.Destination}}); !ok) return ok;
  return firewallBreaks(rule.Firewall);
}

// Covers characters alone: port ranges and the choice of transport are left to the caller.
Result<void> CheckRuleValues(const PortMap& map) {
  return noBreaks(
      {{"destination", &map.Destination}, {"transport", &map.Transport}, {"label", &map.Label}});
}

}  // namespace quelt::hubs
