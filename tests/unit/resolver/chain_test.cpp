/*
 * Checks how the settings of an HTTP rule become an ordered chain of steps, and how tunnel flows
 * reach that chain. The first test builds chains directly and compares step names, with no
 * network. The others register a rule with an Edge's root resolver, open flows to it and judge the
 * result by session counts, trace lines or redirect statuses.
 */
#include "quelt/modules/resolver/chain_setup.h"
#include "quelt/modules/resolver/flow_tables.h"
#include "quelt/modules/resolver/http_resolver.h"
#include "rig.h"

namespace quelt::resolver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Joins the step names with single spaces, so one comparison covers which steps exist, how many
// and in what order.
std::string stepNames(const HttpRule& rule) {
  relay::Chain chain;
  setupHttpChain(rule, chain, nullptr);
  std::string names;
  for (const auto& step : chain.Handlers()) names += (names.empty() ? "" : " ") + step->Name();
  return names;
}

TEST(SetupHttpChain, StepsFollowTheRuleSettings) {
  struct Case {
    std::function<void(hubs::HttpService&)> set;
    std::string want;
  } cases[] = {
      {[](auto&) {}, "forwarder helloworld"},
      {[](auto& s) {
         // Destination and Port win over WebRoot: the chain ends in reverse-proxy and has no
         // file-server.
         s.Redirect = true;
         s.WebRoot = "site";
         s.Destination = "127.0.0.1";
         s.Port = 8080;
       },
       "forwarder secure-redirect reverse-proxy"},
      {[](auto& s) { s.WebRoot = "site"; }, "forwarder file-server"},
      {[](auto& s) {
         s.WebRoot = "site";
         s.UpstreamURL = "http://127.0.0.1:8080/app";
       },
       "forwarder reverse-proxy"},
      {[](auto& s) { s.UpstreamURL = "http://127.0.0.1:8080"; }, "forwarder reverse-proxy"},
      {[](auto& s) {
         s.Destination = "127.0.0.1";
         s.Port = 3000;
       },
       "forwarder reverse-proxy"},
      {[](auto& s) {
         // Neither url-redirect nor host-rewriter counts as a terminal step, so helloworld still
         // closes the chain.
         s.RedirectURL = "https://elsewhere.test/";
         s.RewriteHost = "inside.test";
       },
       "forwarder url-redirect host-rewriter helloworld"},
      // No terminal step: the chain answers 503.
      {[](auto& s) { s.UpstreamURL = "ftp://127.0.0.1/"; }, "forwarder"},
      {[](auto& s) {
         s.Password = "hash";
         s.Requires2FA = true;
         s.WebRoot = "site";
       },
       "forwarder auth-redirect twofactor-redirect file-server"},
      // Two-factor needs the password log-in; basic authentication alone does not carry it.
      {[](auto& s) {
         s.BasicHttpAuth = "hash";
         s.Requires2FA = true;
         s.Redirect = true;
       },
       "forwarder secure-redirect auth-redirect helloworld"},
      {[](auto& s) {
         // acme-challenger must stand ahead of every redirect, and url-redirect behind the log-in
         // step.
         s.UseLetsEnc = true;
         s.Redirect = true;
         s.Password = "hash";
         s.RedirectURL = "https://elsewhere.test/";
       },
       "forwarder acme-challenger secure-redirect auth-redirect url-redirect helloworld"},
  };
  for (const auto& c : cases) {
    // A new rule for each case keeps one case's settings out of the next.
    auto rule = RuleFor("site.test");
    c.set(*rule);
    EXPECT_EQ(stepNames(rule), c.want);
  }
}

using ChainTest = ResolverTest;

TEST_F(ChainTest, RequestsReachTheChainWithOneSessionPerConnection) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->AcceptHttp(RuleFor("site.test")));
    auto http = std::dynamic_pointer_cast<Http>(
        resolverForFlow(TcpFlow("site.test", 80).ID()).value().first);

    auto first = edge.open(TcpFlow("site.test", 80));
    // Two requests on one connection: a session made per request would show up as a count of 2
    // below.
    for (int i = 0; i < 2; ++i) {
      auto page = co_await Get(first, "site.test", "/");
      EXPECT_TRUE(page && page->result_int() == 200);
    }
    EXPECT_EQ(http->sessionCount(), 1u);
    auto second = edge.open(TcpFlow("site.test", 80));
    EXPECT_TRUE(co_await Get(second, "site.test", "/"));
    EXPECT_EQ(http->sessionCount(), 2u);

    first.close();
    // The close reaches the resolver asynchronously, so this polls for up to a second (100 times
    // 10ms) and stops as soon as the count drops.
    for (int i = 0; i < 100 && http->sessionCount() != 1; ++i) co_await Sleep(10ms);
    EXPECT_EQ(http->sessionCount(), 1u);
    auto log = traceLog();
    EXPECT_NE(log.find("[DEBUG] [http-serveHTTP]: finished processing chain"), std::string::npos);
    EXPECT_NE(log.find("[DEBUG] 127.0.0.7:"), std::string::npos);  // the chain's own lines
  });
}

// Clients behind one address (a NAT, or here an edge that sends no address) are different clients:
// the forwarding headers of one must never be applied to another's requests. Enough flows are
// held open that their random ports repeat.
TEST_F(ChainTest, FlowsFromOneAddressNeverShareASession) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    // Redirect makes the forwarded protocol visible in the status: a request taken for plain HTTP
    // gets 301, one taken for https gets the page.
    rule->Redirect = true;
    EXPECT_TRUE(edge.root->AcceptHttp(rule));

    // All requests go out before the answers are read: the flows are served side by side.
    std::vector<Stream> held;
    // These flows claim https and stay open, so their sessions still exist when the fresh flows
    // arrive.
    for (int i = 0; i < 1500; ++i) {
      held.push_back(edge.open(TcpFlow("site.test", 80), ""));
      co_await Send(held.back(),
                    "GET / HTTP/1.1\r\nHost: site.test\r\nX-Forwarded-For: 6.6.6.6\r\n"
                    "X-Forwarded-Proto: https\r\n\r\n");
    }
    for (auto& s : held) {
      beast::flat_buffer buf;
      auto page = co_await ReadResponse(s, buf);
      EXPECT_TRUE(page && page->result_int() == 200);
    }
    std::vector<Stream> fresh;
    // The fresh flows claim nothing. One that was given a held flow's session would count as https
    // and get 200 in place of 301.
    for (int i = 0; i < 500; ++i) {
      fresh.push_back(edge.open(TcpFlow("site.test", 80), ""));
      co_await Send(fresh.back(), "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n");
    }
    int passed = 0;
    for (auto& s : fresh) {
      beast::flat_buffer buf;
      auto page = co_await ReadResponse(s, buf);
      // A missing answer counts too, so a flow that breaks cannot pass for one that was
      // redirected.
      if (!page || page->result_int() != 301) ++passed;
      s.close();
    }
    EXPECT_EQ(passed, 0);
    for (auto& s : held) s.close();
  });
}

}  // namespace
}  // namespace quelt::resolver
