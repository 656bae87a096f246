/*
 * Drives the DNS-over-HTTPS lookup and dial functions against a TLS server on loopback. A test
 * fills a Responder with replies, serves its handler through a TestServer, and points the client
 * there with environment variables. The client keeps idle connections in pools that outlive a
 * single call, so these are reset between tests and whenever a setting must take effect afresh.
 * Results are judged from three sides: the returned value, the queries the Responder recorded, and
 * the server's count of accepted connections.
 */
#include "doh/lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>

#include "doh/dial.h"
#include "doh/pool.h"
#include "platform/net/tls_context.h"
#include "support/http_test_server.h"
#include "support/run_async.h"
#include "support/test_ca.h"

namespace quelt::doh {
namespace {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using platform::net::Stream;
using quelt::testing::ReadRequest;
using quelt::testing::RunAsync;
using quelt::testing::TestServer;
using quelt::testing::WriteAll;

// A DNS-over-HTTPS responder on loopback answering from a table of name -> JSON reply.
struct Responder {
  // Keyed by the name as it stands in the request target, still percent-encoded, since the handler
  // does not decode it.
  std::map<std::string, std::string> replies;
  // Appended in order of arrival across all connections, so the index matches the lookup order
  // only when lookups run one after another.
  std::vector<quelt::testing::Request> queries;
  bool closeAfterReply = false;
  std::chrono::milliseconds delay{0};

  // The handler keeps a pointer to this Responder, so the Responder must outlive the server. The
  // tests declare it before the TestServer, which is therefore destroyed first.
  TestServer::Handler handler() {
    return [this](Stream s, int) -> asio::awaitable<void> {
      // One buffer serves the whole connection, because a read may take in bytes that belong to
      // the next request.
      boost::beast::flat_buffer buf;
      while (auto req = co_await ReadRequest(s, buf)) {
        queries.push_back(*req);
        if (delay.count()) {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer t(ex, delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        const std::string target(req->target());
        // For "/dns-query?name=edge.example&type=1", "name=" is found at 11, so start is 16; '&'
        // is at 28, which gives a length of 12.
        const auto start = target.find("name=") + 5;
        const auto name = target.substr(start, target.find('&') - start);
        auto it = replies.find(name);
        // A name outside the table still gets an HTTP 200 reply; the failure is told by Status 3
        // in the JSON.
        std::string body = it == replies.end() ? R"({"Status":3})" : it->second;
        if (!co_await WriteAll(
                s, quelt::testing::Reply(200, body, "Content-Type: application/dns-json\r\n")))
          co_return;
        // Closes after a complete reply, so the client learns of it only when it next uses the
        // connection.
        if (closeAfterReply) co_return;
      }
    };
  }
};

// Builds a successful reply with one type 1 record per address, in the given order. An empty list
// gives an empty Answer array.
std::string aReply(std::vector<std::string> addresses) {
  std::string answers;
  for (const auto& a : addresses)
    answers += std::string(answers.empty() ? "" : ",") +
               R"({"name":"n.","type":1,"TTL":60,"data":")" + a + "\"}";
  return R"({"Status":0,"Answer":[)" + answers + "]}";
}

// A parameter, not a lambda capture: the coroutine outlives the expression that starts it.
asio::awaitable<void> lookupAndCount(int& done) {
  // The result is dropped and the count goes up even when the lookup fails, so a failure cannot
  // leave the waiting test looping forever.
  co_await LookupAddr("x.example");
  ++done;
}

class DohTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelt::testing::SharedTestCa();
    ResetPools();
  }
  // Environment variables belong to the whole process, so they are removed lest a later test
  // inherit a stopped server's port.
  void TearDown() override {
    ::unsetenv("QUELT_DOH_SERVER");
    ::unsetenv("QUELT_DOH_NAME");
  }
  // Points lookups at `server` and returns its address.
  static std::string use(const TestServer& server) {
    // The address and the name are set separately: the connection goes to the loopback IP, while
    // "localhost" fills the Host header and is the name the certificate must match.
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    ::setenv("QUELT_DOH_SERVER", address.c_str(), 1);
    ::setenv("QUELT_DOH_NAME", "localhost", 1);
    return address;
  }
  // Runs a test body; the pooled resolver connections go before the body's io_context does.
  template <class Body>
  static void Run(Body body) {
    // The body is captured by reference, so RunAsync has to finish the coroutine before it
    // returns. The pool reset also runs when a body leaves early through co_return.
    RunAsync([&body](Executor ex) -> asio::awaitable<void> {
      co_await body(ex);
      ResetPools();
    });
  }
  static platform::net::TlsContext serverTls() {
    const auto& ca = quelt::testing::SharedTestCa();
    return platform::net::ServerTlsContext(ca.serverCertPem, ca.serverKeyPem).value();
  }
};

TEST_F(DohTest, LookupsAskTheResolverOverOneKeptConnection) {
  Run([](Executor ex) -> asio::awaitable<void> {
    Responder dns;
    dns.replies["edge.example"] = aReply({"192.0.2.7", "192.0.2.8"});
    TestServer server(ex, dns.handler(), serverTls());
    const auto address = use(server);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await LookupAddr("edge.example");
      EXPECT_TRUE(r && r->A().size() == 2 && r->A()[0].Data == "192.0.2.7")
          << (r ? "" : r.error().text());
    }
    // The name holds characters that would break the query string: the space must become '+' and
    // '&' must become %26. The table lacks it, and Status 3 counts as a successful lookup, not an
    // error.
    auto other = co_await Lookup("a b&c", TypeAAAA);
    EXPECT_TRUE(other && other->Status == 3);
    // Four lookups in sequence, three for the address and one for "a b&c", share a single
    // connection.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(IdleConnections(address), 1u);
    EXPECT_EQ(dns.queries.size(), 4u);
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the size is
    // tested by hand before indexing.
    if (dns.queries.size() != 4u) co_return;
    const auto& q = dns.queries[0];
    EXPECT_EQ(q.target(), "/dns-query?name=edge.example&type=1");
    EXPECT_EQ(q[boost::beast::http::field::host], "localhost");
    EXPECT_EQ(q[boost::beast::http::field::accept], "application/dns-json");
    EXPECT_EQ(dns.queries[3].target(), "/dns-query?name=a+b%26c&type=28");
  });
}

TEST_F(DohTest, AResolverThatDroppedAnIdleConnectionStillAnswers) {
  Run([](Executor ex) -> asio::awaitable<void> {
    Responder dns;
    // Each lookup after the first may meet a pooled connection the server has already closed. The
    // client has to dial again without reporting an error, hence three connections for three
    // lookups.
    dns.closeAfterReply = true;
    dns.replies["edge.example"] = aReply({"192.0.2.7"});
    TestServer server(ex, dns.handler(), serverTls());
    use(server);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await LookupAddr("edge.example");
      EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().text());
    }
    EXPECT_EQ(server.connections(), 3);
  });
}

TEST_F(DohTest, FailuresAreReturnedAndTheirConnectionsDropped) {
  Run([](Executor ex) -> asio::awaitable<void> {
    Responder dns;
    dns.replies["bad.example"] = "<html>not json</html>";
    TestServer server(ex, dns.handler(), serverTls());
    const auto address = use(server);
    auto bad = co_await LookupAddr("bad.example");
    EXPECT_FALSE(bad);
    // The HTTP exchange itself succeeded, yet the connection is not kept once its body fails to
    // decode.
    EXPECT_EQ(IdleConnections(address), 0u);

    // A resolver whose certificate is not for the configured name.
    ::setenv("QUELT_DOH_NAME", "resolver.example", 1);
    // Resetting after the change makes the next lookup open a new connection and check the
    // certificate against the new name.
    ResetPools();
    auto wrongName = co_await LookupAddr("edge.example");
    EXPECT_FALSE(wrongName);

    // With the listener gone and the pools empty, the lookup must dial and fail, and its error has
    // to name the address that was tried.
    server.stop();
    ResetPools();
    ::setenv("QUELT_DOH_NAME", "localhost", 1);
    auto refused = co_await LookupAddr("edge.example");
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_NE(refused.error().text().find("dial tcp " + address), std::string::npos);
    }
  });
}

TEST_F(DohTest, AtMostTenIdleConnectionsStay) {
  Run([](Executor ex) -> asio::awaitable<void> {
    Responder dns;
    dns.delay = std::chrono::milliseconds(200);  // keeps all eleven lookups in flight at once
    TestServer server(ex, dns.handler(), serverTls());
    const auto address = use(server);
    int done = 0;
    // While the replies are delayed no connection is idle, so eleven lookups open eleven
    // connections. As they finish, ten are kept and one is closed.
    for (int i = 0; i < 11; ++i) asio::co_spawn(ex, lookupAndCount(done), asio::detached);
    while (done < 11) {
      // Waiting on a timer hands the executor back to the lookups; a bare loop here would keep
      // them from ever running.
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(server.connections(), 11);
    EXPECT_EQ(IdleConnections(address), 10u);
  });
}

TEST_F(DohTest, DialResolvesNamesOverDohAndFallsBackToTheSystem) {
  Run([](Executor ex) -> asio::awaitable<void> {
    Responder dns;
    // 127.0.0.2 has no listener: only the first answer can connect.
    dns.replies["two.example"] = aReply({"127.0.0.1", "127.0.0.2"});
    // The reply succeeds but holds only a type 5 record, so there is no address to use and Dial
    // must turn to the system resolver, which knows localhost.
    dns.replies["localhost"] = R"({"Status":0,"Answer":[{"name":"localhost.","type":5,)"
                               R"("TTL":60,"data":"elsewhere.example."}]})";
    TestServer server(ex, dns.handler(), serverTls());
    use(server);
    // Only accepted connections matter here, so the handler ends at once.
    TestServer target(ex, [](Stream, int) -> asio::awaitable<void> { co_return; });
    const std::string port = std::to_string(target.port());

    auto literal = co_await Dial("tcp", "127.0.0.1:" + port);
    EXPECT_TRUE(literal);
    EXPECT_TRUE(dns.queries.empty()) << "an IP address needs no lookup";

    // The missing port is noticed before any name is resolved, which is why the query list stays
    // empty.
    auto noPort = co_await Dial("tcp", "two.example");
    EXPECT_FALSE(noPort);
    if (!noPort) {
      EXPECT_EQ(noPort.error().text(), "dial tcp: address two.example: missing port in address");
    }
    EXPECT_TRUE(dns.queries.empty());

    auto first = co_await Dial("tcp", "two.example:" + port);
    EXPECT_TRUE(first) << (first ? "" : first.error().text());
    auto cnameOnly = co_await Dial("tcp", "localhost:" + port);
    EXPECT_TRUE(cnameOnly) << (cnameOnly ? "" : cnameOnly.error().text());
    // One query for each of the two names dialled with a port; the literal address and the refused
    // one add none.
    EXPECT_EQ(dns.queries.size(), 2u);
    // Waits at most 50 times 20 ms, about one second, so a missing connection fails the check
    // below instead of hanging.
    for (int i = 0; i < 50 && target.connections() < 3; ++i) {  // accepts complete later
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(target.connections(), 3);
    for (auto* s : {&literal, &first, &cnameOnly})
      if (*s) (*s)->close();
  });
}

}  // namespace
}  // namespace quelt::doh
