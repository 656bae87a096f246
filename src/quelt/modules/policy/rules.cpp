#include "quelt/modules/policy/rules.h"

#include "platform/http/url.h"

namespace quelt::policy {

bool AcceptHttpRule(const Policy& policy, const hubs::HttpService& rule) {
  if (!policy.Accept(rule.Destination, rule.Port)) return false;
  if (rule.Tls > 0 && !policy.Accept(rule.Destination, rule.Tls)) return false;
  if (!rule.UpstreamURL.empty()) {
    auto url = platform::http::ParseURL(rule.UpstreamURL);
    if (!url) return false;
    auto endpoint = platform::http::EndpointOf(*url);
    if (!endpoint || !policy.Accept(endpoint->host, endpoint->port)) return false;
  }
  return true;
}

bool AcceptPortRule(const Policy& policy, const hubs::PortService& rule) {
  return policy.Accept(rule.Destination, rule.DstPort);
}

}  // namespace quelt::policy
