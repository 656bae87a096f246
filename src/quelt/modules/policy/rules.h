// The policy applied to whole rules, wherever rules are made (commands, quick tunnels, the
// management API): every place a rule makes the client connect to must pass.
#pragma once

#include <string>

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "quelt/modules/policy/policy.h"

namespace quelt::policy {

// What refused a rule: the first host or port that the policy blocks, or an upstream URL that
// cannot be checked (`reason` says why).
struct RuleCheck {
  enum class Refused { Nothing, Host, Port, UpstreamURL };
  Refused refused = Refused::Nothing;
  std::string reason;

  explicit operator bool() const { return refused == Refused::Nothing; }
};

// In this order: the destination and its port, the host and port of the upstream URL (the
// scheme's port when it names none), the TLS pass-through port.
RuleCheck CheckHttpRule(const Policy& policy, const hubs::HttpService& rule);
// The destination and its destination port.
RuleCheck CheckPortRule(const Policy& policy, const hubs::PortService& rule);

inline bool AcceptHttpRule(const Policy& policy, const hubs::HttpService& rule) {
  return static_cast<bool>(CheckHttpRule(policy, rule));
}
inline bool AcceptPortRule(const Policy& policy, const hubs::PortService& rule) {
  return static_cast<bool>(CheckPortRule(policy, rule));
}

}  // namespace quelt::policy
