#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/http/client.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "support/http_test_server.h"
#include "support/run_async.h"
#include "support/test_ca.h"
#include "support/test_certs.h"

namespace quelt::platform::http {
namespace {

using quelt::testing::ReadRequest;
using quelt::testing::Reply;
using quelt::testing::RunAsync;
using quelt::testing::TestServer;
using quelt::testing::WriteAll;
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using net::Stream;

// Every name reaches the loopback server, so URLs can carry names that proxies and
// certificates care about.
Dialer loopbackDialer(std::vector<std::string>* dialled = nullptr) {
  return [dialled](std::string host, uint16_t port) -> asio::awaitable<Result<Stream>> {
    if (dialled) dialled->push_back(host + ":" + std::to_string(port));
    co_return co_await net::Dial("127.0.0.1", port);
  };
}

ClientOptions plainOptions() {
  ClientOptions o;
  o.proxy = ProxyConfig();
  o.jar = std::make_shared<CookieJar>();
  return o;
}

asio::awaitable<void> idleFor(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Answers each request of a connection with its own method, target and body as JSON-ish text.
struct Recorder {
  std::vector<quelt::testing::Request> requests;
  TestServer::Handler handler(std::string setCookie = {}) {
    return [this, setCookie](Stream s, int) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      while (auto req = co_await ReadRequest(s, buf)) {
        requests.push_back(*req);
        std::string extra = "Content-Type: application/json\r\n";
        if (!setCookie.empty()) extra += "Set-Cookie: " + setCookie + "\r\n";
        if (!co_await WriteAll(s, Reply(200, "{\"status\":true}\n", extra))) co_return;
      }
    };
  }
};

TEST(HttpClient, JsonCallsCarryTheirBodyAndReuseTheConnection) {
  RunAsync([](Executor ex) -> asio::awaitable<void> {
    Recorder rec;
    TestServer server(ex, rec.handler());
    Client client(plainOptions());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    ClientRequest get;
    get.url = base + "/api/v1.0/keepalive";
    get.headers.set("Accept", "application/json");
    get.headers.set("Content-Type", "application/json");
    get.body = "null\n";
    auto r1 = co_await client.Do(get);
    EXPECT_TRUE(r1) << (r1 ? "" : r1.error().text());
    ClientRequest post = get;
    post.method = "POST";
    post.url = base + "/api/v1.0/auth?x=1";
    post.body = "{\"key\":\"k\"}\n";
    auto r2 = co_await client.Do(post);
    EXPECT_TRUE(r2);
    if (!r1 || !r2) co_return;

    EXPECT_EQ(r2->status, 200u);
    EXPECT_EQ(r2->body, "{\"status\":true}\n");
    EXPECT_EQ(r2->header("content-type"), "application/json");
    EXPECT_EQ(rec.requests.size(), 2u);
    if (rec.requests.size() != 2u) co_return;
    const auto& g = rec.requests[0];
    EXPECT_EQ(g.method_string(), "GET");
    EXPECT_EQ(g.target(), "/api/v1.0/keepalive");
    EXPECT_EQ(g[boost::beast::http::field::host], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(g[boost::beast::http::field::content_length], "5");
    EXPECT_EQ(g.body(), "null\n");
    EXPECT_EQ(g[boost::beast::http::field::accept], "application/json");
    EXPECT_EQ(rec.requests[1].target(), "/api/v1.0/auth?x=1");
    EXPECT_EQ(rec.requests[1].body(), "{\"key\":\"k\"}\n");
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.IdleCount(), 1u);
  });
}

TEST(HttpClient, CookiesFromOneCallGoWithTheNext) {
  RunAsync([](Executor ex) -> asio::awaitable<void> {
    Recorder rec;
    TestServer server(ex, rec.handler("session=abc; Path=/; HttpOnly"));
    Client client(plainOptions());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    ClientRequest req;
    req.url = base + "/api/v1.0/auth";
    co_await client.Do(req);
    req.url = base + "/api/v1.0/keepalive";
    req.headers.set("Cookie", "mine=1");
    co_await client.Do(req);
    EXPECT_EQ(rec.requests.size(), 2u);
    if (rec.requests.size() != 2u) co_return;
    EXPECT_EQ(rec.requests[0].count(boost::beast::http::field::cookie), 0u);
    EXPECT_EQ(rec.requests[1][boost::beast::http::field::cookie], "mine=1; session=abc");
  });
}

TEST(HttpClient, AStaleKeptAliveConnectionIsReplacedTransparently) {
  RunAsync([](Executor ex) -> asio::awaitable<void> {
    // Each connection answers one request and then closes without saying so.
    TestServer server(ex, [](Stream s, int) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      if (co_await ReadRequest(s, buf)) co_await WriteAll(s, Reply(200, "ok"));
    });
    Client client(plainOptions());
    ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client.Do(req);
      EXPECT_TRUE(r && r->body == "ok") << i << (r ? "" : r.error().text());
      co_await idleFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.connections(), 3);
  });
}

TEST(HttpClient, BrokenAndSlowServersEndTheCallWithAnError) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Stream&)> serve;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent",
       [](Stream&) -> asio::awaitable<void> { co_await idleFor(std::chrono::seconds(3)); },
       "timeout exceeded while awaiting headers"},
      {"stalled body",
       [](Stream& s) -> asio::awaitable<void> {
         co_await WriteAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         co_await idleFor(std::chrono::seconds(3));
       },
       "timeout exceeded while reading body"},
      {"truncated",
       [](Stream& s) -> asio::awaitable<void> {
         co_await WriteAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
       },
       "unexpected EOF"},
      {"closed at once", [](Stream&) -> asio::awaitable<void> { co_return; }, "unexpected EOF"},
      {"huge declared",
       [](Stream& s) -> asio::awaitable<void> {
         co_await WriteAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
         co_await idleFor(std::chrono::seconds(3));
       },
       "response body too large (limit 65536 bytes)"},
      {"huge chunked",
       [](Stream& s) -> asio::awaitable<void> {
         co_await WriteAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
         for (int i = 0; i < 100; ++i)
           if (!co_await WriteAll(s, chunk)) co_return;
       },
       "response body too large (limit 65536 bytes)"},
      {"huge head",
       [](Stream& s) -> asio::awaitable<void> {
         co_await WriteAll(s, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
       },
       "response header too large"},
  };
  for (const auto& c : cases) {
    RunAsync([&c](Executor ex) -> asio::awaitable<void> {
      TestServer server(ex, [&c](Stream s, int) -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        if (co_await ReadRequest(s, buf)) co_await c.serve(s);
      });
      auto options = plainOptions();
      options.timeout = std::chrono::milliseconds(300);
      options.maxBodySize = 65536;
      options.maxHeaderSize = 8192;
      Client client(options);
      ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await client.Do(req);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
      if (r) {
        ADD_FAILURE() << c.name << ": no error";
        co_return;
      }
      const std::string want =
          "Get \"http://127.0.0.1:" + std::to_string(server.port()) + "/x\": " + c.error;
      EXPECT_EQ(r.error().text(), want) << c.name;
      EXPECT_EQ(client.IdleCount(), 0u) << c.name;
    });
  }
}

TEST(HttpClient, RefusesRequestsThatWouldSplitTheMessage) {
  RunAsync([](Executor ex) -> asio::awaitable<void> {
    Recorder rec;
    TestServer server(ex, rec.handler());
    Client client(plainOptions());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ClientRequest badValue;
    badValue.url = base;
    badValue.headers.set("X-Test", "a\r\nInjected: 1");
    ClientRequest badMethod;
    badMethod.method = "GET /other";
    badMethod.url = base;
    ClientRequest badUrl;
    badUrl.url = "ftp://127.0.0.1/";
    for (const auto* req : {&badValue, &badMethod, &badUrl}) {
      auto r = co_await client.Do(*req);
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(server.connections(), 0);
  });
}

TEST(HttpClient, TakeOverHandsBackEveryByteAfterTheHead) {
  RunAsync([](Executor ex) -> asio::awaitable<void> {
    TestServer server(ex, [](Stream s, int) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      auto req = co_await ReadRequest(s, buf);
      if (!req) co_return;
      // The head and the first frame bytes in one write, as a server that starts framing at once.
      co_await WriteAll(s, "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\n\r\nFRAME-1");
      char echo[4];
      auto [ec, n] =
          co_await asio::async_read(s, asio::buffer(echo), asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await WriteAll(s, std::string(echo, n) + "FRAME-2");
    });
    Client client(plainOptions());
    ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1.0/pool/connect";
    auto taken = co_await client.TakeOver(req);
    if (!taken) {
      ADD_FAILURE() << taken.error().text();
      co_return;
    }
    EXPECT_EQ(taken->head.status, 200u);
    co_await WriteAll(taken->stream, "ping");
    std::string got(18, '\0');
    auto [ec, n] = co_await asio::async_read(taken->stream, asio::buffer(got),
                                             asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.substr(0, n), "FRAME-1pingFRAME-2");
    taken->stream.close();
    EXPECT_EQ(client.Jar()->CookieHeader(EndpointOf(ParseURL(req.url).value()).value(),
                                         "/api/v1.0/pool/connect"),
              "s=1");
  });
}

TEST(HttpClient, StreamsABodyToASink) {
  RunAsync([](Executor ex) -> asio::awaitable<void> {
    const std::string payload(200000, 'z');
    TestServer server(ex, [&payload](Stream s, int) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      while (auto req = co_await ReadRequest(s, buf)) {
        std::string reply = Reply(200, payload);
        if (req->target() == "/missing") reply = Reply(404, "no");
        co_await WriteAll(s, std::move(reply));
      }
    });
    Client client(plainOptions());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::string received;
    BodySink sink{[](const ClientResponse& head) -> Result<void> {
                    if (head.status != 200) return Error("status " + std::to_string(head.status));
                    return ok();
                  },
                  [&received](std::string_view chunk) -> Result<void> {
                    received.append(chunk);
                    return ok();
                  }};
    ClientRequest req;
    req.url = base + "/file";
    req.maxBodySize = payload.size();
    auto r = co_await client.DoStreamed(req, sink);
    EXPECT_TRUE(r && r->body.empty());
    EXPECT_EQ(received.size(), payload.size());
    req.url = base + "/missing";
    auto refused = co_await client.DoStreamed(req, sink);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text(), "Get \"" + base + "/missing\": status 404");
    }
  });
}

TEST(HttpClient, TlsIsCheckedAgainstTheTrustStoreAndTheName) {
  const auto& ca = quelt::testing::SharedTestCa();
  RunAsync([&ca](Executor ex) -> asio::awaitable<void> {
    Recorder rec;
    auto serverTls = net::ServerTlsContext(ca.serverCertPem, ca.serverKeyPem).value();
    TestServer trusted(ex, rec.handler(), serverTls);
    const auto self = quelt::testing::MakeTestCert("origin.test");
    TestServer untrusted(ex, rec.handler(),
                         net::ServerTlsContext(self.certPem, self.keyPem).value());

    auto options = plainOptions();
    options.dial = loopbackDialer();
    Client client(options);  // trusts the test CA through SSL_CERT_FILE
    ClientRequest req;
    for (auto host : {"localhost", "127.0.0.1", "origin.test"}) {
      req.url = std::string("https://") + host + ":" + std::to_string(trusted.port()) + "/";
      auto r = co_await client.Do(req);
      EXPECT_TRUE(r && r->status == 200) << host << (r ? "" : r.error().text());
    }
    req.url = "https://wrong.test:" + std::to_string(trusted.port()) + "/";
    auto wrongName = co_await client.Do(req);
    EXPECT_FALSE(wrongName) << "name not in the certificate";
    req.url = "https://origin.test:" + std::to_string(untrusted.port()) + "/";
    auto unknownCa = co_await client.Do(req);
    EXPECT_FALSE(unknownCa) << "certificate of an unknown CA";
    EXPECT_EQ(rec.requests.size(), 3u);
  });
}

// A forward proxy: absolute-form requests are answered itself, CONNECT is spliced to the
// loopback port named in the target.
TestServer::Handler proxyHandler(std::vector<quelt::testing::Request>& seen) {
  return [&seen](Stream s, int) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    auto req = co_await ReadRequest(s, buf);
    if (!req) co_return;
    seen.push_back(*req);
    if (req->method() != boost::beast::http::verb::connect) {
      co_await WriteAll(s, Reply(200, "via proxy"));
      co_return;
    }
    const std::string target(req->target());
    const auto port = static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    auto upstream = co_await net::Dial("127.0.0.1", port);
    if (!upstream) co_return;
    co_await WriteAll(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    auto pump = [](Stream from, Stream to) -> asio::awaitable<void> {
      char data[4096];
      for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (ec || !co_await WriteAll(to, std::string(data, n))) break;
      }
      to.close();
      from.close();
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(s, *upstream), asio::detached);
    co_await pump(*upstream, s);
  };
}

TEST(HttpClient, ProxiesFromSettingsWithConnectForTls) {
  const auto& ca = quelt::testing::SharedTestCa();
  RunAsync([&ca](Executor ex) -> asio::awaitable<void> {
    Recorder origin;
    TestServer tlsOrigin(ex, origin.handler(),
                         net::ServerTlsContext(ca.serverCertPem, ca.serverKeyPem).value());
    std::vector<quelt::testing::Request> seen;
    TestServer proxy(ex, proxyHandler(seen));
    const std::string proxyUrl = "http://user:p%40ss@proxy.test:" + std::to_string(proxy.port());

    std::vector<std::string> dialled;
    auto options = plainOptions();
    options.dial = loopbackDialer(&dialled);
    options.proxy = ProxyConfig(proxyUrl, proxyUrl, "");
    Client client(options);
    ClientRequest req;
    req.url = "https://origin.test:" + std::to_string(tlsOrigin.port()) + "/secure";
    auto viaConnect = co_await client.Do(req);
    EXPECT_TRUE(viaConnect && viaConnect->status == 200)
        << (viaConnect ? "" : viaConnect.error().text());
    req.url = "http://plain.test/page?q=1";
    auto viaForward = co_await client.Do(req);
    EXPECT_TRUE(viaForward && viaForward->body == "via proxy");

    EXPECT_EQ(seen.size(), 2u);
    if (seen.size() != 2u) co_return;
    EXPECT_EQ(seen[0].method_string(), "CONNECT");
    EXPECT_EQ(seen[0].target(), "origin.test:" + std::to_string(tlsOrigin.port()));
    EXPECT_EQ(seen[0][boost::beast::http::field::proxy_authorization], "Basic dXNlcjpwQHNz");
    EXPECT_EQ(seen[1].target(), "http://plain.test/page?q=1");
    EXPECT_EQ(seen[1][boost::beast::http::field::host], "plain.test");
    EXPECT_EQ(origin.requests.size(), 1u);
    if (origin.requests.size() != 1u) co_return;
    EXPECT_EQ(origin.requests[0].target(), "/secure");
    for (const auto& d : dialled) EXPECT_EQ(d, "proxy.test:" + std::to_string(proxy.port()));
  });
}

}  // namespace
}  // namespace quelt::platform::http
