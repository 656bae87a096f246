/*
 * Drives HTTP and TLS rules end to end through an in-process edge, and tests the resolvers'
 * refusals and some helpers directly. In the tests with an Edge, a rule is given to its root
 * resolver, a flow for the rule's host is opened, and the test speaks over the returned pipe end.
 * The edge must be started and the rule accepted before the flow opens. Replies, the bytes an
 * upstream received or the log files then show the outcome. Each Edge lives inside the test's
 * coroutine, so it is released before the fixture's TearDown resets the configuration.
 */
#include <boost/asio/read.hpp>

#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "quelt/modules/resolver/dial.h"
#include "quelt/modules/resolver/flow_tables.h"
#include "quelt/modules/resolver/http_resolver.h"
#include "quelt/modules/resolver/port_resolver.h"
#include "quelt/modules/resolver/tls_resolver.h"
#include "rig.h"
#include "support/http_test_server.h"
#include "support/test_certs.h"
#include "tunnel/conn.h"

namespace quelt::resolver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class RuleResolverTest : public ResolverTest {
 protected:
  // A custom certificate for site.test under certs/, named with the stored separator.
  HttpRule customRule() {
    // Each call writes a fresh pair to the same two files, replacing the pair of an earlier call.
    // The rule holds only paths relative to dir_, which SetUp made the configuration folder, so
    // the files must be in place before a resolver loads them.
    auto cert = quelt::testing::MakeTestCert("site.test");
    std::filesystem::create_directories(dir_ / "certs/site.test");
    quelt::testing::WriteAll(dir_ / "certs/site.test/cert.pem", cert.certPem);
    quelt::testing::WriteAll(dir_ / "certs/site.test/key.pem", cert.keyPem);
    auto rule = RuleFor("site.test");
    rule->CA = "certs\\site.test\\cert.pem";
    rule->PrivateKey = "certs\\site.test\\key.pem";
    return rule;
  }
};

// Not a coroutine: GCC 12 mishandles the default argument of the context inside one.
awaitable<Result<Stream>> Handshake(Stream s, std::string name) {
  return platform::net::TlsClient(std::move(s), platform::net::InsecureClientTlsContext(),
                                  std::move(name));
}

TEST_F(RuleResolverTest, PlainHttpGoesThroughTheRouterAndIsLabelledWithTheClient) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->AcceptHttp(RuleFor("site.test")));
    auto conn = edge.open(TcpFlow("site.test", 80));
    // The doubled slash collapses and "a/.." cancels out, leaving "/b"; the router answers with a
    // redirect to that path instead of serving the request.
    auto moved = co_await Get(conn, "site.test", "//a/../b");
    EXPECT_TRUE(moved);
    // ASSERT macros expand to a plain return, which a coroutine can't contain, so the check is
    // repeated with co_return before the value is used.
    if (!moved) co_return;
    EXPECT_EQ(moved->result_int(), 301);
    EXPECT_EQ((*moved)[beast::http::field::location], "/b");
    EXPECT_EQ(accessLines(), (std::vector<std::string>{"[127.0.0.7] tcp:site.test:80",
                                                       "[127.0.0.7] [http]: tcp:site.test:80"}));

    // A flow without client address is served as 250.0.0.1.
    auto anonymous = edge.open(TcpFlow("site.test", 80), "");
    EXPECT_TRUE(co_await Get(anonymous, "site.test", "/"));
    auto lines = accessLines();
    // Each connection logs two lines, one for the flow and one for the HTTP request, so the second
    // connection brings the total to four. Indexes 2 and 3 below rely on this.
    EXPECT_EQ(lines.size(), 4u);
    if (lines.size() != 4u) co_return;
    EXPECT_EQ(lines[2], "[::] tcp:site.test:80");
    EXPECT_EQ(lines[3], "[250.0.0.1] [http]: tcp:site.test:80");
  });
}

TEST_F(RuleResolverTest, RemovedRuleStopsItsServer) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    std::weak_ptr<tunnel::Resolver> weak;
    std::shared_ptr<Listener> listener;
    {
      // The block drops this strong reference at its end; kept longer, it would stop the weak
      // pointer from ever expiring. The listener is held separately so that it can still be
      // queried once its resolver is gone.
      auto found = resolverForFlow(TcpFlow("site.test", 80).ID());
      weak = found->first;
      listener = std::dynamic_pointer_cast<Http>(found->first)->listener();
    }
    auto conn = edge.open(TcpFlow("site.test", 80));
    // A full exchange before the removal leaves an established, idle connection for the server to
    // end.
    EXPECT_TRUE(co_await Get(conn, "site.test", "/"));

    EXPECT_TRUE(edge.root->RemoveHttp(rule));
    // The kept-alive connection ends with the server, the listener takes nothing more.
    EXPECT_TRUE(co_await EndsWithin(conn, 2s));
    // The resolver may be let go by work still running on the executor, so the test yields to it
    // for up to 100 waits of 10 ms, about one second.
    for (int i = 0; i < 100 && !weak.expired(); ++i) co_await Sleep(10ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(listener->Closed());
  });
}

TEST_F(RuleResolverTest, CustomCertificateOnlyForTheExactName) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->AcceptHttp(customRule()));
    auto flow = TcpFlow("site.test", 443);

    auto tls = co_await Handshake(edge.open(flow), "site.test");
    if (!tls) {
      ADD_FAILURE() << tls.error().text();
      co_return;
    }
    EXPECT_EQ(platform::net::NegotiatedAlpn(*tls), "http/1.1");
    // No router over HTTPS: an unclean path reaches the chain as it is.
    auto page = co_await Get(*tls, "site.test", "//a/../b");
    EXPECT_TRUE(page && page->result_int() == 200);
    EXPECT_EQ(accessLines().back(), "[127.0.0.7] [tls]: tcp:site.test:443");

    // "SITE.test" differs from the certificate's name only in case and is still refused: names are
    // compared exactly. Each attempt opens its own flow connection.
    for (std::string name : {"SITE.test", "other.test", ""}) {
      auto refused = co_await Handshake(edge.open(flow), name);
      EXPECT_FALSE(refused) << name;
    }
    auto log = traceLog();
    EXPECT_NE(log.find("[DEBUG] [tls-custom-clientHello]: site.test"), std::string::npos);
    EXPECT_NE(log.find("[WARN] [tls-custom-clietnHello]: no match for SITE.test"),
              std::string::npos);

    // Plain HTTP on the TLS flow gets the usual refusal.
    auto plain = edge.open(flow);
    co_await Send(plain, "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n");
    // The expected text has 76 bytes, well short of the 200 asked for, so the match also shows
    // that nothing follows it.
    EXPECT_EQ(co_await ReadN(plain, 200),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  });
}

// Over HTTPS no router cleans the path first: the proxy itself must keep it below the upstream's
// path prefix, whatever way the dot segments are spelled.
TEST_F(RuleResolverTest, HttpsPathsStayBelowTheUpstreamPrefix) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto targets = std::make_shared<std::vector<std::string>>();
    quelt::testing::TestServer upstream(
        ex, [targets](quelt::testing::Stream s, int) -> awaitable<void> {
          beast::flat_buffer buf;
          while (auto req = co_await quelt::testing::ReadRequest(s, buf)) {
            // The target is recorded before the reply is sent, so it is in the list by the time
            // the client's Get returns.
            targets->emplace_back(req->target());
            if (!co_await quelt::testing::WriteAll(s, quelt::testing::Reply(200, "ok"))) break;
          }
        });
    Edge edge(ex);
    co_await edge.start();
    auto rule = customRule();
    rule->UpstreamURL = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/app";
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    // Dot segments can't climb above the root, so "/../../admin/secret" becomes "/admin/secret"
    // before "/app" is put in front. Encoded dots and encoded slashes count like plain ones:
    // "/a/..%2f..%2fadmin/" reads as a, up, up, admin. The query, a trailing slash and other
    // escapes such as %20 survive.
    struct Case {
      std::string target, upstreamSees;
    } cases[] = {
        {"/../../admin/secret", "/app/admin/secret"},
        {"/%2e%2e/%2E%2E/admin/secret?x=1", "/app/admin/secret?x=1"},
        {"/a/..%2f..%2fadmin/", "/app/admin/"},
        {"/a/./b/..", "/app/a"},
        {"/a%20b/c", "/app/a%20b/c"},
    };
    for (const auto& c : cases) {
      auto tls = co_await Handshake(edge.open(TcpFlow("site.test", 443)), "site.test");
      EXPECT_TRUE(tls);
      if (!tls) co_return;
      auto page = co_await Get(*tls, "site.test", c.target);
      EXPECT_TRUE(page && page->result_int() == 200) << c.target;
      // Every case sends one request, so the last entry belongs to it. The empty check matters
      // because back() on an empty vector is undefined.
      EXPECT_EQ(targets->empty() ? "" : targets->back(), c.upstreamSees) << c.target;
    }
  });
}

TEST_F(RuleResolverTest, TlsPortIsPassedThroughUnopened) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto echo = StartEcho(ex);
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    rule->Destination = "127.0.0.1";
    // The rule has a TLS port and no certificate, so the bytes go to the echo server as they came;
    // getting them back unchanged proves nothing on the way answered the handshake.
    rule->Tls = echo->local_endpoint().port();
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    auto conn = edge.open(TcpFlow("site.test", 443));
    // The explicit length is needed because of the zero byte: without it the string would end
    // after three bytes. Five header bytes and "hello" make ten.
    std::string hello("\x16\x03\x01\x00\x05hello", 10);
    co_await Send(conn, hello);
    EXPECT_EQ(co_await ReadN(conn, hello.size()), hello);
    // Closing the acceptor fails the accept pending in echoLoop, which ends that coroutine.
    echo->close();
  });
}

TEST_F(RuleResolverTest, ResolversRefuseForeignFlowsAndBadCertificates) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto rule = customRule();
    auto http = newHttpResolver(ex, rule);
    auto tls = newTLSResolver(ex, rule);
    EXPECT_TRUE(tls);
    if (!tls) co_return;
    // The resolvers are called directly, without a Tunnel to pick one by flow. The table below
    // borrows raw pointers, so all three must outlive the loop.
    Port port(1, "127.0.0.1", 1);
    struct Case {
      tunnel::Resolver* resolver;
      std::string want;
    } cases[] = {
        {http.get(), "invalid traffic flow passed to this resolver"},
        {tls->get(), "flow passed to TLSResolver is not one that was set"},
        {&port, "flow does not match resolver..."},
    };
    for (const auto& c : cases) {
      Pipe p(ex);
      auto conn = tunnel::NewConn(p.first, 12345, true);
      auto got = co_await c.resolver->Resolve(12345, conn);
      EXPECT_FALSE(got) << c.want;
      if (got) co_return;
      EXPECT_EQ(got.error().text(), c.want);
      // Refusing a flow includes closing its connection; otherwise the other end would be left
      // waiting.
      EXPECT_TRUE(conn->IsClosed());
    }

    auto plain = RuleFor("site.test");
    EXPECT_EQ(newTLSResolver(ex, plain).error().text(),
              "http service fields/properties don't indicate TLS support");
    auto broken = customRule();
    // Must come after customRule(), which has just written a valid key. The certificate stays
    // good, so only the key can make the load fail.
    quelt::testing::WriteAll(dir_ / "certs/site.test/key.pem", "not a key");
    auto failed = newTLSResolver(ex, broken);
    EXPECT_FALSE(failed);
    if (failed) co_return;
    EXPECT_TRUE(failed.error().text().starts_with("error loading certificate and key - "));
  });
}

TEST(RuleFilePath, StaysInsideTheConfigurationFolder) {
  // Backslashes count as separators on any platform, and the check looks at where the whole path
  // ends up: in "certs\..\..\etc\passwd" the first ".." cancels "certs" and the second leaves the
  // folder. An absolute path is refused rather than joined.
  struct Case {
    std::string stored;
    std::string want;  // empty: refused
  } cases[] = {
      {"certs\\a.test\\cert.pem", "/cfg/certs/a.test/cert.pem"},
      {"certs/a.test/./key.pem", "/cfg/certs/a.test/key.pem"},
      {"certs\\..\\..\\etc\\passwd", ""},
      {"../key.pem", ""},
      {"/etc/ssl/key.pem", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ruleFilePath("/cfg", c.stored);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.stored;
    } else {
      ASSERT_TRUE(got) << c.stored;
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST(RandomPort, StaysInTheUnprivilegedRange) {
  // Both start outside the valid range on the far side, so the first draw replaces them.
  int low = 65536, high = 0;
  for (int i = 0; i < 20000; ++i) {
    int p = randomPort();
    low = std::min(low, p);
    high = std::max(high, p);
  }
  EXPECT_GE(low, 1024);
  EXPECT_LE(high, 65535);
  // These two bounds catch a range that is too narrow. With even draws over 64512 ports, 76 lie
  // below 1100 and 135 above 65400, so missing either in 20000 tries is practically impossible.
  EXPECT_LT(low, 1100);
  EXPECT_GT(high, 65400);
}

// A destination's port is a decimal 0..65535; any other text fails before a dial is tried.
TEST(GetConnection, RefusesPortsThatAreNotDecimalPorts) {
  quelt::testing::RunAsync([](asio::any_io_executor) -> awaitable<void> {
    // 65536 is one past the top. A lenient parser such as strtol would read "+1", " 1" and "1a" as
    // 1, so these cases demand that the whole text be digits.
    for (std::string hostport : {"127.0.0.1:x", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+1",
                                 "127.0.0.1: 1", "127.0.0.1:1a", "127.0.0.1:"}) {
      auto conn = co_await getConnection(hostport);
      EXPECT_FALSE(conn) << hostport;
      if (!conn) {
        EXPECT_EQ(conn.error().text(), "dial tcp " + hostport + ": unknown port");
      }
    }
  });
}

}  // namespace
}  // namespace quelt::resolver
