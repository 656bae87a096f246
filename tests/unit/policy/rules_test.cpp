#include "quelt/modules/policy/rules.h"

#include <gtest/gtest.h>

namespace quelt::policy {
namespace {

TEST(RulePolicy, EveryPlaceARuleConnectsToMustPass) {
  Policy p;
  p.Destinations.Block("blocked.internal");
  p.Ports.Block(6000);
  struct Case {
    const char* name;
    hubs::HttpService rule;
    bool accepted;
  };
  auto http = [](std::string destination, int port, int tls, std::string upstream) {
    hubs::HttpService rule;
    rule.Domain = "site.test";
    rule.Destination = std::move(destination);
    rule.Port = port;
    rule.Tls = tls;
    rule.UpstreamURL = std::move(upstream);
    return rule;
  };
  const Case cases[] = {
      {"plain", http("127.0.0.1", 80, 0, ""), true},
      {"blocked host, any case, trailing dot", http("BLOCKED.internal.", 80, 0, ""), false},
      {"blocked port", http("127.0.0.1", 6000, 0, ""), false},
      {"blocked TLS pass-through port", http("127.0.0.1", 80, 6000, ""), false},
      {"blocked upstream host", http("", 0, 0, "http://blocked.internal:8080/"), false},
      {"blocked upstream port", http("", 0, 0, "http://127.0.0.1:6000/"), false},
      {"upstream default port", http("", 0, 0, "https://127.0.0.1/"), true},
      {"upstream that does not parse", http("", 0, 0, "not a url"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptHttpRule(p, c.rule), c.accepted);
  }
  hubs::PortService port;
  port.Destination = "127.0.0.1";
  port.DstPort = 6000;
  EXPECT_FALSE(AcceptPortRule(p, port));
  port.DstPort = 22;
  EXPECT_TRUE(AcceptPortRule(p, port));
  // An empty policy lets every well-formed rule pass.
  EXPECT_TRUE(
      AcceptHttpRule(Policy{}, http("blocked.internal", 6000, 6000, "http://blocked.internal/")));
}

}  // namespace
}  // namespace quelt::policy
