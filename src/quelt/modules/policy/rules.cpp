/*
 * Runs each endpoint of a rule through the policy and stops at the first refusal. A default
 * RuleCheck means accepted and converts to true, so each step returns early on `!c` and otherwise
 * falls through to the next.
 */
#include "quelt/modules/policy/rules.h"

#include <boost/url/parse.hpp>

#include "platform/format.h"
#include "platform/http/url.h"

namespace quelt::policy {
namespace {

using Refused = RuleCheck::Refused;

RuleCheck refused(Refused what, std::string reason = {}) {
  return {what, std::move(reason)};
}

RuleCheck checkEndpoint(const Policy& policy, std::string_view host, int port) {
  if (!policy.AcceptHost(host)) return refused(Refused::Host);
  if (!policy.AcceptPort(port)) return refused(Refused::Port);
  return {};
}

RuleCheck checkUpstreamURL(const Policy& policy, const std::string& text) {
  // The text has to satisfy both parsers. This one is only a gate; the endpoint is taken from what
  // ParseURL returns.
  if (!boost::urls::parse_uri_reference(text))
    return refused(Refused::UpstreamURL, platform::Sprintf("parse %q: invalid URL", text));
  auto url = platform::http::ParseURL(text);
  if (!url) return refused(Refused::UpstreamURL, url.error().text());
  auto endpoint = platform::http::EndpointOf(*url);
  if (!endpoint) return refused(Refused::UpstreamURL, endpoint.error().text());
  return checkEndpoint(policy, endpoint->host, endpoint->port);
}

}  // namespace

RuleCheck CheckHttpRule(const Policy& policy, const hubs::HttpService& rule) {
  if (auto c = checkEndpoint(policy, rule.Destination, rule.Port); !c) return c;
  if (!rule.UpstreamURL.empty())
    if (auto c = checkUpstreamURL(policy, rule.UpstreamURL); !c) return c;
  // Zero or less means there is no such port to check. The destination has already passed above,
  // so only the port can be refused here.
  if (rule.Tls > 0) return checkEndpoint(policy, rule.Destination, rule.Tls);
  return {};
}

RuleCheck CheckPortRule(const Policy& policy, const hubs::PortService& rule) {
  return checkEndpoint(policy, rule.Destination, rule.DstPort);
}

}  // namespace quelt::policy
