/*
 * Checks the steps that produce the final answer: files from a folder, a proxied upstream and a
 * fixed welcome page. Files live in a TempDir, and upstreams are TestServers in the same process,
 * reached over loopback on the port they report. Requests go through a ChainHost with Fetch, so
 * the whole path from client to chain to upstream and back is run. An upstream has to be started
 * before its proxy is built, because the proxy needs the port, and it must stay alive until the
 * last request is answered.
 */
#include <gtest/gtest.h>

#include "platform/net/tls_context.h"
#include "quelt/modules/relay/file_server.h"
#include "quelt/modules/relay/hello_world.h"
#include "quelt/modules/relay/host_rewrite.h"
#include "quelt/modules/relay/reverse_proxy.h"
#include "relay_test_support.h"
#include "support/http_test_server.h"
#include "support/run_async.h"
#include "support/test_certs.h"

namespace quelt::relay {
namespace {

using namespace testing;
using quelt::testing::RunAsync;
using quelt::testing::TempDir;
using quelt::testing::TestServer;
using quelt::testing::WriteAll;

// An upstream that answers every request with "upstream <target> host=<Host>
// fhost=<X-Forwarded-Host>" and keeps the connection open.
TestServer EchoUpstream(asio::any_io_executor ex, platform::net::TlsContext tls = nullptr) {
  return TestServer(
      ex,
      [](quelt::testing::Stream s, int) -> awaitable<void> {
        // Lives outside the loop so that bytes read past one request are kept for the next one on
        // this connection.
        beast::flat_buffer buf;
        while (auto req = co_await quelt::testing::ReadRequest(s, buf)) {
          std::string body = "upstream " + std::string(req->target()) +
                             " host=" + std::string((*req)[beast::http::field::host]) +
                             " fhost=" + std::string((*req)["X-Forwarded-Host"]);
          // A failed write ends the loop, and with it the handling of this connection.
          if (!co_await quelt::testing::WriteAll(s, quelt::testing::Reply(200, body))) break;
        }
      },
      std::move(tls));
}

// A port on loopback that nobody listens on.
std::uint16_t ClosedPort() {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
  // later connect to that number is refused.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// An existing file wins over the default document, which stands in with status 200 for paths that
// do not exist. With no default document, or one that is itself missing, the answer is 404. "/"
// serves index.html even when no default is set, and a path climbing above the root gets the same
// 404 as a missing file.
TEST(FileServer, DefaultDocumentReplacesMissingPaths) {
  TempDir root;
  WriteAll(root / "index.html", "<html>index</html>");
  WriteAll(root / "a.txt", "file a");
  struct Case {
    std::string defaultDoc, path;
    int status;
    std::string body;
  } cases[] = {
      {"index.html", "/missing/route", 200, "<html>index</html>"},
      {"index.html", "/a.txt", 200, "file a"},
      {"", "/missing/route", 404, "404 page not found\n"},
      {"nothere.html", "/missing", 404, "404 page not found\n"},
      {"", "/", 200, "<html>index</html>"},
      {"", "/../../etc/passwd", 404, "404 page not found\n"},
  };
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    for (const auto& c : cases) {
      // The default document is a constructor argument, so each row needs a step and a host of its
      // own.
      auto host = HostWith({std::make_shared<FileServer>(root.path().string(), c.defaultDoc)});
      auto res = co_await Fetch(host, Get(c.path));
      EXPECT_EQ(res.result_int(), c.status) << c.defaultDoc << " " << c.path;
      EXPECT_EQ(res.body(), c.body) << c.path;
    }
    auto host = HostWith({std::make_shared<FileServer>(root.path().string(), "index.html")});
    auto res = co_await Fetch(host, Get("/spa/route"));
    // The type follows the document that was served, as the requested route has no extension to go
    // by.
    EXPECT_EQ(res[beast::http::field::content_type], "text/html; charset=utf-8");
  });
}

// The proxy looks into its web root first: "/" and "/assets/app.js" are found there. "/api/x?y=1"
// is not, so it goes to the upstream with path, query and the client's Host unchanged.
TEST(ReverseProxy, WebRootFilesAnswerBeforeTheUpstream) {
  TempDir root;
  WriteAll(root / "index.html", "<html>local</html>");
  std::filesystem::create_directory(root / "assets");
  WriteAll(root / "assets" / "app.js", "js");
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto upstream = EchoUpstream(ex);
    auto proxy = NewReverseProxy(root.path().string(), "127.0.0.1", upstream.port(), false);
    // EXPECT and not ASSERT, because ASSERT returns from the function and a plain return is not
    // allowed in a coroutine. A null proxy would be ignored by the chain, and the requests below
    // would fail with 503.
    EXPECT_TRUE(proxy);
    auto host = HostWith({proxy});
    struct Case {
      std::string path, body;
    } cases[] = {
        {"/", "<html>local</html>"},
        {"/assets/app.js", "js"},
        {"/api/x?y=1", "upstream /api/x?y=1 host=example.org fhost="},
    };
    for (const auto& c : cases) {
      auto res = co_await Fetch(host, Get(c.path));
      EXPECT_EQ(res.result_int(), 200) << c.path;
      EXPECT_EQ(res.body(), c.body) << c.path;
    }
  });
}

TEST(ReverseProxy, RewrittenHostReachesTheUpstream) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto upstream = EchoUpstream(ex);
    // The order matters: the rewrite has to change the request before the proxy forwards it. The
    // empty web root means that "/" is not answered from a local file.
    auto host = HostWith({std::make_shared<HostRewrite>("example.org", "localhost:8080"),
                          NewReverseProxy("", "127.0.0.1", upstream.port(), false)});
    auto res = co_await Fetch(host, Get("/"));
    EXPECT_EQ(res.body(), "upstream / host=localhost:8080 fhost=example.org");
  });
}

TEST(ReverseProxy, UpstreamURLSetsTargetPathAndTls) {
  struct Case {
    std::string url;
    bool made;
    std::string destination;
    int port;
    bool tls;
  } cases[] = {
      {"https://10.0.0.2", true, "10.0.0.2", 443, true},
      {"HTTPS://Site.Example:8443/x", true, "site.example", 8443, true},
      {"http://10.0.0.2:8080/app", true, "10.0.0.2", 8080, false},
      {"http://[::1]:9000", true, "::1", 9000, false},
      {"ftp://10.0.0.2", false, "", 0, false},
      {"ftp://10.0.0.2:21", false, "", 0, false},
      {"http://10.0.0.2:port", false, "", 0, false},
      {"not a url", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto proxy = NewReverseProxyURL("", c.url, false);
    ASSERT_EQ(proxy != nullptr, c.made) << c.url;
    // Refused rows end here; their remaining columns are fillers that nothing reads.
    if (!proxy) continue;
    EXPECT_EQ(proxy->Destination(), c.destination) << c.url;
    EXPECT_EQ(proxy->Port(), c.port) << c.url;
    EXPECT_EQ(proxy->Tls(), c.tls) << c.url;
  }
  EXPECT_FALSE(NewReverseProxy("", "::1", 80, false));  // "http://::1:80" is no URL
}

TEST(ReverseProxy, UpstreamURLPathAndQueryJoinTheRequest) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto upstream = EchoUpstream(ex);
    auto base = "http://127.0.0.1:" + std::to_string(upstream.port());
    auto host = HostWith({NewReverseProxyURL("", base + "/app?k=v", false)});
    auto res = co_await Fetch(host, Get("/x?q=1"));
    // The paths are joined, "/app" + "/x", and the queries too, with the upstream's own first:
    // "k=v" + "&" + "q=1".
    EXPECT_EQ(res.body(), "upstream /app/x?k=v&q=1 host=example.org fhost=");
  });
}

TEST(ReverseProxy, SelfSignedUpstreamOnlyWhenMarkedInsecure) {
  const auto cert = quelt::testing::MakeTestCert("localhost");
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    // value() throws if the context could not be made, so the test fails here and not later in a
    // handshake.
    auto tls = platform::net::ServerTlsContext(cert.certPem, cert.keyPem).value();
    auto upstream = EchoUpstream(ex, tls);
    // The host in the URL is the name the certificate was made for, so a mismatch of names is not
    // what decides the two results below.
    auto url = "https://localhost:" + std::to_string(upstream.port()) + "/base";
    auto insecure = HostWith({NewReverseProxyURL("", url, true)});
    auto res = co_await Fetch(insecure, Get("/x"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "upstream /base/x host=example.org fhost=");
    // Same upstream and same URL; only the last argument differs. The certificate is now checked,
    // the connection fails and the client gets 502.
    auto checked = HostWith({NewReverseProxyURL("", url, false)});
    auto refused = co_await Fetch(checked, Get("/x"));
    EXPECT_EQ(refused.result_int(), 502);
  });
}

TEST(ReverseProxy, UnreachableUpstreamGives502AndOneWarning) {
  TraceLog log;
  const auto port = ClosedPort();
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    // The last argument is the domain that the warning names.
    auto host = HostWith({NewReverseProxy("", "127.0.0.1", port, false, "example.org")});
    auto res = co_await Fetch(host, Get("/"));
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), "");
  });
  // The expected text stops at the opening parenthesis, leaving out the detail that follows the
  // word "refused".
  const std::string line =
      "[WARN] [reverse-proxy] request for domain 'example.org' failed at "
      "upstream 127.0.0.1:" +
      std::to_string(port) + ": refused (";
  EXPECT_EQ(log.Count(line), 1u);
  // Counts by the common beginning alone, so a second warning with another reason or another
  // upstream would be noticed too.
  EXPECT_EQ(log.Count("[reverse-proxy] request for domain"), 1u);
}

// Upgrade is the second entry of the Connection list and "WebSocket" is in mixed case, so the
// proxy must search the list and ignore case to recognise the request. The text ends with the
// blank line, which lets a test append bytes that follow the head.
constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: example.org\r\nConnection: keep-alive, Upgrade\r\n"
    "Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

TEST(ReverseProxy, WebSocketIsJoinedToTheUpstream) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    // Shared between the upstream's handler, which fills it, and the test, which reads it at the
    // end.
    auto seenHead = std::make_shared<std::string>();
    // Reads the upgrade request, answers 101, then echoes every byte back.
    TestServer upstream(ex, [seenHead](quelt::testing::Stream s, int) -> awaitable<void> {
      std::string got;
      char buf[1024];
      // The head can arrive in several pieces, so reading goes on until its closing blank line is
      // in.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buf), platform::http::testing::tuple);
        got.append(buf, n);
        if (ec) co_return;
      }
      *seenHead = got.substr(0, got.find("\r\n\r\n") + 4);
      // Whatever came in behind the head has already been taken off the stream, so it is kept and
      // sent back right after the 101. Should "early" arrive later, the loop below echoes it
      // instead.
      std::string rest = got.substr(seenHead->size());
      std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
          rest;
      if (!co_await quelt::testing::WriteAll(s, reply)) co_return;
      for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buf), platform::http::testing::tuple);
        // Received bytes are echoed before the error is looked at, so data that comes together
        // with an error is not lost.
        if (n && !co_await quelt::testing::WriteAll(s, std::string(buf, n))) co_return;
        if (ec) co_return;
      }
    });
    auto host = HostWith({NewReverseProxy("", "127.0.0.1", upstream.port(), false)});
    // Fetch handles one request and one response; here raw bytes must go both ways on a connection
    // that stays open.
    auto client = ConnectPipe(ex, ChainServer(host));
    // Bytes right behind the head reach the upstream too.
    co_await Send(client, std::string(kUpgrade) + "early");
    std::string got;
    char buf[1024];
    while (got.find("early") == std::string::npos) {
      auto [ec, n] =
          co_await client.async_read_some(asio::buffer(buf), platform::http::testing::tuple);
      got.append(buf, n);
      // A connection that ends too soon leaves the loop, and the checks then fail with what was
      // received so far.
      if (ec) break;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
    co_await Send(client, "ping");
    std::string echoed;
    // Four is the length of "ping", which may also come back in pieces.
    while (echoed.size() < 4) {
      auto [ec, n] =
          co_await client.async_read_some(asio::buffer(buf), platform::http::testing::tuple);
      echoed.append(buf, n);
      if (ec) break;
    }
    EXPECT_EQ(echoed, "ping");
    // The upstream stored the head before it sent the 101 that the client has already read, so it
    // is filled by now. Request line, Host, key and the mixed case of "WebSocket" must have come
    // through unchanged.
    EXPECT_NE(seenHead->find("GET /ws HTTP/1.1\r\nHost: example.org\r\n"), std::string::npos);
    EXPECT_NE(seenHead->find("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
    EXPECT_NE(seenHead->find("Upgrade: WebSocket\r\n"), std::string::npos);
    client.close();
  });
}

// The upgrade is an ordinary request until the upstream switches: a refusal is answered.
TEST(ReverseProxy, WebSocketToARefusingUpstreamGives502) {
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    // With no listener there can be no 101, so the client gets a normal HTTP response that Fetch
    // is able to read.
    auto host = HostWith({NewReverseProxy("", "127.0.0.1", ClosedPort(), false)});
    auto res = co_await Fetch(host, std::string(kUpgrade));
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), "");
  });
}

TEST(HelloWorld, ServesTheWelcomePage) {
  auto host = HostWith({std::make_shared<HelloWorld>()});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    auto res = co_await Fetch(host, Get("/anything"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[beast::http::field::server], "Ferrovane");
    EXPECT_EQ(res[beast::http::field::content_type], "text/html; charset=utf-8");
    // Pins a piece of the real text, as the comparison with WelcomePage() alone would also hold if
    // both were empty.
    EXPECT_NE(res.body().find("<strong>Congrats!</strong>"), std::string::npos);
    EXPECT_EQ(res.body(), WelcomePage());
  });
}

}  // namespace
}  // namespace quelt::relay
