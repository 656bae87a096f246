/*
 * Feeds hand-built relay responses and configurations to the print functions and compares the text
 * they write to a string stream. HTTP and port results are split by status into a table of running
 * services and a table of failures with their messages; port maps come straight from the
 * configuration. Where the layout is long, the tests look for fragments instead of the whole text.
 */
#include "quelt/commands/relay_print.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quelt::commands {
namespace {

// The two flags come last and default to false, so a call that sets plan must spell out unverified
// as well.
hubs::HttpServiceResponse httpResult(std::string domain, bool status, std::string message = {},
                                     bool unverified = false, bool plan = false) {
  hubs::HttpServiceResponse r;
  r.Http.Domain = std::move(domain);
  r.Http.Port = 80;
  r.Status = status;
  r.Message = std::move(message);
  r.DomainUnverified = unverified;
  r.PlanLimitation = plan;
  return r;
}

// The running table comes first, then the failures, then at most one note. The response carries
// both an unverified domain and a plan limitation to show which note is kept.
TEST(RelayPrint, HttpResultsSplitIntoRunningAndFailedWithTheirNotes) {
  hubs::RelayResponse resp;
  resp.Https = {httpResult("a.test", true), httpResult("b.test", false, "not yours", true),
                httpResult("c.test", false, "no plan", false, true)};
  std::ostringstream out;
  printTunHttps(resp, out);
  const std::string text = out.str();
  const auto running = text.find("Running HTTP services:\n+");
  // Starting the match with the "+" that closes the first box also fixes the single blank line
  // between the two tables.
  const auto failed = text.find("+\n\nHTTP services that failed to start:\n+");
  // Both positions must be real before they are compared, since npos would make the order check
  // meaningless.
  ASSERT_NE(running, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_LT(running, failed);
  EXPECT_NE(text.find("| a.test   |"), std::string::npos);
  EXPECT_NE(text.find("| b.test   | not yours   |"), std::string::npos) << text;
  // An unverified domain's note replaces the plan note.
  EXPECT_TRUE(text.ends_with("+\n\nSome domains are not verified and cannot be serviced, check " +
                             domainVerificationURL +
                             " for more information and tips on how to resolve this issue.\n\n"))
      << text;
  EXPECT_EQ(text.find("plan limitations"), std::string::npos);

  // With no running service the output starts at the failure heading, with no empty first table
  // and no leading blank line. The plan note appears now that no domain is unverified.
  hubs::RelayResponse planOnly;
  planOnly.Https = {httpResult("c.test", false, "no plan", false, true)};
  std::ostringstream out2;
  printTunHttps(planOnly, out2);
  EXPECT_TRUE(out2.str().starts_with("HTTP services that failed to start:\n+")) << out2.str();
  EXPECT_TRUE(out2.str().ends_with(
      "+\n\nSome domains could not have their traffic rules applied because of plan "
      "limitations.  Free plans cannot utilize HTTPS.\n\n"))
      << out2.str();

  // An empty response prints nothing at all, not even a heading.
  std::ostringstream none;
  printTunHttps(hubs::RelayResponse{}, none);
  EXPECT_EQ(none.str(), "");
}

// The response has just port, status and message, so the destination columns come from the rule
// with the same port. Port 7070 has a result but no rule and is left out, although its status is
// true.
TEST(RelayPrint, PortResultsUseTheConfiguredRuleAndSkipUnknownPorts) {
  auto rule = [](std::uint16_t p, std::string dest, int dst) {
    auto r = std::make_shared<hubs::PortService>();
    r->Port = p;
    r->Destination = std::move(dest);
    r->DstPort = dst;
    return r;
  };
  hubs::RelayResponse resp;
  resp.Ports = {{8080, true, ""}, {9090, false, "port taken"}, {7070, true, ""}};
  std::ostringstream out;
  printTunPorts(resp, {rule(8080, "127.0.0.1", 22), rule(9090, "db", 5432)}, out);
  // Compared in full, because here the second heading follows the first box directly, without the
  // blank line the HTTP output has.
  EXPECT_EQ(out.str(),
            "Running TCP services:\n"
            "+--------------------------------------+\n"
            "| Port   | Destination   | Dest Port   |\n"
            "+--------------------------------------+\n"
            "| 8080   | 127.0.0.1     | 22          |\n"
            "+--------------------------------------+\n"
            "TCP services that failed to start:\n"
            "+-----------------------+\n"
            "| Port   | Message      |\n"
            "+-----------------------+\n"
            "| 9090   | port taken   |\n"
            "+-----------------------+\n");
}

// The same configuration is printed twice, and Unmanaged is the one thing that changes, so the
// flag alone decides whether the table appears.
TEST(RelayPrint, PortMapsOnlyForAnUnmanagedTunnel) {
  Configuration config;
  auto map = std::make_shared<hubs::PortMap>();
  map->ListenPort = 2222;
  map->Transport = "tcp";
  map->Destination = "10.0.0.5";
  map->DstPort = 22;
  config.PortMaps = {map};
  // A stream of its own for the managed run, so that its emptiness can be checked and the second
  // output starts clean.
  std::ostringstream managed;
  printPortMaps(config, managed);
  EXPECT_EQ(managed.str(), "");

  config.Unmanaged = true;
  std::ostringstream out;
  printPortMaps(config, out);
  EXPECT_TRUE(out.str().starts_with("\nRunning Port-Mapping services:\n+")) << out.str();
  // The columns are padded to their titles, which are not checked here, so the blanks after 2222
  // and 22 are part of the expected text.
  EXPECT_NE(out.str().find("| 2222         | tcp         | 10.0.0.5   | 22                 |"),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace quelt::commands
