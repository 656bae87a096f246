/*
 * Runs forwarding rules against a policy that blocks one host and one port, and checks which part
 * of a rule gets it refused. An HTTP rule can connect to its destination, its TLS pass-through
 * port and its upstream URL, so a table of rules puts the blocked value in each of these in turn.
 * CheckHttpRule and CheckPortRule give the cause, and the Accept functions reduce it to yes or no.
 */
#include "quelt/modules/policy/rules.h"

#include <gtest/gtest.h>

namespace quelt::policy {
namespace {

TEST(RulePolicy, EveryPlaceARuleConnectsToMustPass) {
  Policy p;
  p.Destinations.Block("blocked.internal");
  p.Ports.Block(6000);
  using Refused = RuleCheck::Refused;
  struct Case {
    const char* name;
    hubs::HttpService rule;
    Refused refused;
    // Stays empty for host and port refusals; a text is expected just for an upstream URL that
    // cannot be used.
    const char* reason = "";
  };
  // An empty destination and a zero port both pass the policy, so a case can leave out the parts
  // it does not test.
  auto http = [](std::string destination, int port, int tls, std::string upstream) {
    hubs::HttpService rule;
    rule.Domain = "site.test";
    rule.Destination = std::move(destination);
    rule.Port = port;
    rule.Tls = tls;
    rule.UpstreamURL = std::move(upstream);
    return rule;
  };
  // The order of checks shows where two parts are blocked: with pass-through port 6000 and a
  // blocked upstream host the answer is Host, so the upstream is looked at first. The %61 in the
  // escaped host decodes to the letter a, which makes it blocked.internal.
  const Case cases[] = {
      {"plain", http("127.0.0.1", 80, 0, ""), Refused::Nothing},
      {"blocked host, any case, trailing dot", http("BLOCKED.internal.", 80, 0, ""), Refused::Host},
      {"blocked port", http("127.0.0.1", 6000, 0, ""), Refused::Port},
      {"blocked port without a destination", http("", 6000, 0, ""), Refused::Port},
      {"blocked TLS pass-through port", http("127.0.0.1", 80, 6000, ""), Refused::Port},
      {"blocked upstream host", http("", 0, 0, "http://blocked.internal:8080/"), Refused::Host},
      {"escaped upstream host", http("", 0, 0, "http://blocked.intern%61l/"), Refused::Host},
      {"blocked upstream port", http("", 0, 0, "http://127.0.0.1:6000/"), Refused::Port},
      {"upstream before pass-through", http("", 0, 6000, "http://blocked.internal/"),
       Refused::Host},
      {"upstream default port", http("", 0, 0, "https://127.0.0.1/"), Refused::Nothing},
      {"upstream that does not parse", http("", 0, 0, "http://[::1"), Refused::UpstreamURL,
       "parse \"http://[::1\": invalid URL"},
      {"upstream port out of range", http("", 0, 0, "http://ok.test:99999"), Refused::UpstreamURL,
       "invalid port \"99999\""},
      {"upstream of another scheme", http("", 0, 0, "ftp://ok.test/"), Refused::UpstreamURL,
       "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = CheckHttpRule(p, c.rule);
    EXPECT_EQ(check.refused, c.refused);
    EXPECT_EQ(check.reason, c.reason);
    // The yes or no form must agree with the detailed check in every row.
    EXPECT_EQ(AcceptHttpRule(p, c.rule), c.refused == Refused::Nothing);
  }
  hubs::PortService port;
  port.Destination = "127.0.0.1";
  port.DstPort = 6000;
  EXPECT_EQ(CheckPortRule(p, port).refused, Refused::Port);
  port.Destination = "blocked.internal";
  port.DstPort = 22;
  EXPECT_EQ(CheckPortRule(p, port).refused, Refused::Host);
  // Port 22 is still set from the step above, so both halves of the rule are now acceptable.
  port.Destination = "127.0.0.1";
  EXPECT_TRUE(AcceptPortRule(p, port));
  // An empty policy lets every well-formed rule pass.
  EXPECT_TRUE(
      AcceptHttpRule(Policy{}, http("blocked.internal", 6000, 6000, "http://blocked.internal/")));
}

}  // namespace
}  // namespace quelt::policy
