/*
 * Drives a Tunnel through its rules and checks which resolver each flow key ends up with, and what
 * a connection for that flow then gets. Rules enter through Init or the Accept, Update and Remove
 * calls, and resolverForFlow reads the outcome back by flow ID alone, without naming a tunnel.
 * Traffic arrives in one of two ways: the Edge rig hands the test a stream for an opened flow, or
 * a FramePeer speaks raw frames to a pool over a pipe, so single answers can be compared. A rule
 * must be registered before data for its flow is sent, because an unregistered flow is closed.
 */
#include "quelt/modules/resolver/tunnel.h"

#include "quelt/modules/acme/acme.h"
#include "quelt/modules/resolver/flow_tables.h"
#include "quelt/modules/resolver/http_resolver.h"
#include "quelt/modules/resolver/port_resolver.h"
#include "quelt/modules/resolver/tls_resolver.h"
#include "rig.h"

namespace quelt::resolver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Nothing is checked here, so tests can build rules with port zero or an empty destination and
// watch how the tunnel treats them.
PortRule portRule(std::uint16_t port, std::string dest, std::int32_t dstPort) {
  auto rule = std::make_shared<hubs::PortService>();
  rule->Port = port;
  rule->Destination = std::move(dest);
  rule->DstPort = dstPort;
  return rule;
}

// What is registered for a flow key: "none", "http", "tls" or "port <dest>:<port>".
std::string registered(const tunnel::Flow& flow) {
  auto found = resolverForFlow(flow.ID());
  if (!found) return "none";
  // The raw pointer is only borrowed: found owns the resolver and has to outlive the casts below.
  auto* r = found->first.get();
  if (dynamic_cast<Http*>(r)) return "http";
  if (dynamic_cast<TLSResolver*>(r)) return "tls";
  if (auto* p = dynamic_cast<Port*>(r)) {
    // A Port carries its own copy of the flow ID, which must equal the key it is stored under. A
    // mismatch is reported, yet the description is still returned.
    EXPECT_EQ(p->flowID(), flow.ID());
    return "port " + p->dest() + ":" + std::to_string(p->port());
  }
  return "other";
}

using TunnelTest = ResolverTest;

// Ports 80 and 443 of one domain are separate flow keys, so a single http rule can give one
// registration or two. The table below lists both keys for most domains to show also what must
// stay unregistered.
TEST_F(TunnelTest, InitRegistersEachRuleByItsKind) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    auto plain = RuleFor("plain.test");
    auto caOnly = RuleFor("ca-only.test");
    // A certificate without its private key is not enough for TLS: port 80 is served, 443 stays
    // unregistered.
    caOnly->CA = "cert.pem";
    auto pass = RuleFor("pass.test");
    pass->Destination = "127.0.0.1";
    pass->Tls = 8443;
    auto automatic = RuleFor("auto.test");
    automatic->UseLetsEnc = true;
    automatic->CA = "c.pem";
    automatic->PrivateKey = "k.pem";
    auto missing = RuleFor("missing.test");
    // Both halves are named, unlike in ca-only.test, so loading is attempted and fails. That
    // failure is what Init returns.
    missing->CA = "none.pem";
    missing->PrivateKey = "none.key";
    auto last = RuleFor("last.test");
    last->Tls = 9443;
    // registered() joins address and port with a bare colon, so this IPv6 destination reads
    // "::1:9443", without brackets.
    last->Destination = "::1";

    // Init returns an error here and still registers the usable rules. The port rules with an
    // empty destination or port zero are passed over.
    auto result = edge.root->Init(
        {portRule(8080, "127.0.0.1", 22), portRule(8081, "", 22), portRule(0, "127.0.0.1", 22)},
        {plain, caOnly, pass, automatic, missing, last});

    struct Case {
      tunnel::Flow flow;
      std::string want;
    } cases[] = {
        {TcpFlow("", 8080), "port 127.0.0.1:22"},
        {TcpFlow("", 8081), "none"},
        {TcpFlow("", 0), "none"},
        {TcpFlow("plain.test", 80), "http"},
        {TcpFlow("plain.test", 443), "none"},
        {TcpFlow("ca-only.test", 80), "http"},
        {TcpFlow("ca-only.test", 443), "none"},
        {TcpFlow("pass.test", 443), "port 127.0.0.1:8443"},
        // Automatic certificates win over a custom one.
        {TcpFlow("auto.test", 80), "http"},
        {TcpFlow("auto.test", 443), "tls"},
        {TcpFlow("missing.test", 80), "http"},
        {TcpFlow("missing.test", 443), "none"},
        // A failing rule does not stop the ones after it.
        {TcpFlow("last.test", 443), "port ::1:9443"},
    };
    for (const auto& c : cases) EXPECT_EQ(registered(c.flow), c.want) << c.flow.TupleString();

    EXPECT_FALSE(result);
    // error() may be read only on a failed result. The ASSERT macros cannot guard it, since they
    // expand to a plain return, which a coroutine does not allow.
    if (result) co_return;
    EXPECT_NE(result.error().text().find("error loading certificate and key"), std::string::npos);
    auto log = traceLog();
    EXPECT_NE(log.find("[WARN] nil TLSResolver returned for domain missing.test"),
              std::string::npos);
    EXPECT_NE(log.find("[ERROR] Error: loading certificates - open "), std::string::npos);

    // The same domain again: the later rule's resolvers serve it.
    auto again = RuleFor("plain.test");
    again->Destination = "127.0.0.1";
    again->Tls = 7443;
    EXPECT_TRUE(edge.root->AcceptHttp(again));
    EXPECT_EQ(registered(TcpFlow("plain.test", 443)), "port 127.0.0.1:7443");
    // Port 80 was "http" before and after, so the kind proves nothing; comparing the rule behind
    // the entry shows that it was replaced.
    EXPECT_EQ(resolverForFlow(TcpFlow("plain.test", 80).ID())->second.hs, again);

    // The certificate manager keeps the automatic rule's name while its resolver lives: a
    // deleted rule's name is managed no more.
    EXPECT_TRUE(acme::Held("auto.test"));
    EXPECT_FALSE(acme::Held("plain.test"));
    EXPECT_TRUE(edge.root->RemoveHttp(automatic));
    // The name may be given up only after RemoveHttp has returned. Each Sleep lets other work on
    // the executor run, and 100 rounds of 10ms bound the wait to about a second.
    for (int i = 0; i < 100 && acme::Held("auto.test"); ++i) co_await Sleep(10ms);
    EXPECT_FALSE(acme::Held("auto.test"));

    edge.root->Release();
    // This also covers plain.test on 443, which was added by AcceptHttp after Init: Release must
    // drop later registrations too.
    for (const auto& c : cases) EXPECT_EQ(registered(c.flow), "none");
    co_return;
  });
}

TEST_F(TunnelTest, RuleEditsCheckTheirArgumentAndLeaveTheTablesAlone) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    auto& t = *edge.root;
    // These two entries are the witnesses: after the refused calls below, both must still be found
    // unchanged.
    EXPECT_TRUE(t.Init({portRule(9000, "127.0.0.1", 1)}, {RuleFor("keep.test")}));
    auto emptyDomain = RuleFor("");
    auto zeroPort = portRule(0, "127.0.0.1", 1);
    // The calls run while the array is being filled, in the order written, so every one has
    // finished before the first result is examined.
    struct Case {
      Result<void> got;
      std::string want;
    } cases[] = {
        {t.RemoveHttp(nullptr), "invalid (nil) http service argument"},
        {t.UpdateHttp(nullptr), "invalid (nil) http service argument"},
        {t.AcceptHttp(nullptr), "invalid (nil) http service argument"},
        {t.RemoveHttp(emptyDomain), "invalid http service (zero length domain)"},
        {t.UpdateHttp(emptyDomain), "invalid http service (zero length domain)"},
        {t.RemovePort(nullptr), "invalid (nil) port service argument"},
        {t.UpdatePort(nullptr), "invalid (nil) port service argument"},
        {t.RemovePort(zeroPort), "invalid port (zero value)"},
        {t.UpdatePort(zeroPort), "invalid port (zero value)"},
    };
    for (const auto& c : cases) {
      EXPECT_FALSE(c.got) << c.want;
      if (c.got) co_return;
      EXPECT_EQ(c.got.error().text(), c.want);
    }
    EXPECT_EQ(registered(TcpFlow("keep.test", 80)), "http");
    EXPECT_EQ(registered(TcpFlow("", 9000)), "port 127.0.0.1:1");

    // Removing what was never registered is no error; a port rule without destination is
    // skipped without one.
    EXPECT_TRUE(t.RemoveHttp(RuleFor("never.test")));
    EXPECT_TRUE(t.AcceptPort(portRule(9001, "", 1)));
    EXPECT_EQ(registered(TcpFlow("", 9001)), "none");

    EXPECT_TRUE(t.UpdatePort(portRule(9000, "127.0.0.2", 2)));
    EXPECT_EQ(registered(TcpFlow("", 9000)), "port 127.0.0.2:2");
    // Removal goes by port as well, so a different object with no destination still takes the
    // entry out.
    EXPECT_TRUE(t.RemovePort(portRule(9000, "", 0)));
    EXPECT_EQ(registered(TcpFlow("", 9000)), "none");

    // A registration without resolver enters only the tuple.
    t.Add(TcpFlow("", 9002), nullptr, nullptr, nullptr);
    // A lookup reports the absent resolver as an error instead of handing out a null one. The
    // tuple itself exists, which is why the first Remove succeeds and the second finds nothing.
    EXPECT_EQ(resolverForFlow(TcpFlow("", 9002).ID()).error().text(), "no resolver for flow");
    EXPECT_TRUE(t.Remove(TcpFlow("", 9002)));
    EXPECT_FALSE(t.Remove(TcpFlow("", 9002)));
    co_return;
  });
}

TEST_F(TunnelTest, UnregisteredFlowIsClosedWithoutAccessLine) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto root = std::make_shared<Tunnel>(ex);
    auto pool = tunnel::NewConnPool(root);
    Pipe p(ex);
    // The peer holds the far end of the pipe and plays the server: what it sends reaches the pool
    // through p.first.
    FramePeer peer(p.second);
    co_await pool->Pool(p.first, true);
    co_await peer.send(Frame(tunnel::Data, 31, TcpFlow("nobody.test", 80).ID(), "GET /"));
    auto answer = co_await peer.next();
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_EQ(answer->f.option, tunnel::Close);
      EXPECT_EQ(answer->f.connID, 31u);
    }
    // A refused connection must leave no entry behind in the pool.
    EXPECT_EQ(pool->flowCount(), 0u);
    EXPECT_TRUE(accessLines().empty());
    pool->Release();
  });
}

TEST_F(TunnelTest, PortRuleRelaysToTheDestinationOrAnswersConnError) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto echo = StartEcho(ex);
    int echoPort = echo->local_endpoint().port();
    Edge edge(ex);
    co_await edge.start();
    // The rules arrive after the edge has started, so registration has to work on a running
    // tunnel.
    EXPECT_TRUE(edge.root->Init({portRule(7000, "127.0.0.1", echoPort)}, {}));

    auto conn = edge.open(TcpFlow("", 7000));
    co_await Send(conn, "ping through the tunnel");
    // 23 is the length of the message; a different count would wait for bytes that never come or
    // leave some unread.
    EXPECT_EQ(co_await ReadN(conn, 23), "ping through the tunnel");
    // The flow has no domain, hence nothing between the two colons. Exactly one line is expected
    // for the connection.
    EXPECT_EQ(accessLines(), std::vector<std::string>{"[127.0.0.7] tcp::7000"});
    conn.close();

    // A destination that refuses: the server hears ConnError, then Close, for that connection.
    auto root = std::make_shared<Tunnel>(ex);
    EXPECT_TRUE(root->AcceptPort(portRule(7001, "127.0.0.1", ClosedPort(ex))));
    auto pool = tunnel::NewConnPool(root);
    Pipe p(ex);
    FramePeer peer(p.second);
    co_await pool->Pool(p.first, true);
    co_await peer.send(Frame(tunnel::Data, 44, TcpFlow("", 7001).ID(), "hello"));
    // The order matters: the first frame gives the reason, the second ends the connection, and
    // both must carry ID 44 so the server can match them.
    auto first = co_await peer.next();
    auto second = co_await peer.next();
    EXPECT_TRUE(first && second);
    if (!(first && second)) co_return;
    EXPECT_EQ(first->f.option, tunnel::ConnError);
    EXPECT_EQ(second->f.option, tunnel::Close);
    EXPECT_EQ(first->f.connID, 44u);
    EXPECT_EQ(second->f.connID, 44u);
    EXPECT_EQ(pool->flowCount(), 0u);
    EXPECT_NE(traceLog().find("[DEBUG] [tcp]: failed to establish connection"), std::string::npos);
    pool->Release();
    echo->close();
  });
}

TEST_F(TunnelTest, RulesAddedAndRemovedWhileRunning) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto echo = StartEcho(ex);
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->Init({}, {}));
    auto rule = portRule(7100, "127.0.0.1", echo->local_endpoint().port());
    EXPECT_TRUE(edge.root->AcceptPort(rule));
    auto conn = edge.open(TcpFlow("", 7100));
    co_await Send(conn, "x");
    EXPECT_EQ(co_await ReadN(conn, 1), "x");

    EXPECT_TRUE(edge.root->RemovePort(rule));
    auto late = edge.open(TcpFlow("", 7100));
    co_await Send(late, "z");
    // Opening and sending on an unregistered flow do not fail by themselves here; the refusal
    // shows as the stream ending.
    EXPECT_TRUE(co_await EndsWithin(late, 2s));
    // The flow that was open keeps running.
    co_await Send(conn, "y");
    EXPECT_EQ(co_await ReadN(conn, 1), "y");
    echo->close();
  });
}

// Certificates name their domains in lower case, and the manager asks by those names: a rule
// written with capitals still holds its name.
TEST(CertificateNames, AreHeldWhateverTheRulesLetterCase) {
  auto hold = acme::Add("Mixed.Case.test");
  EXPECT_TRUE(acme::Held("mixed.case.test"));
  EXPECT_TRUE(acme::Held("MIXED.case.test"));
  // The name is held only as long as this handle lives, and it is given up at once, so no polling
  // is needed.
  hold.reset();
  EXPECT_FALSE(acme::Held("mixed.case.test"));
}

}  // namespace
}  // namespace quelt::resolver
