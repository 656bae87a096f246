// HTTP rules under attack, the way an internet client reaches them: every request crosses a data
// connection as a tunnel flow into the rule's server. Each case is a request that used to slip
// past a check (a smuggled request, a link out of the web root, a forged log line, a request that
// outlived its flow) and must now be refused or bounded.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "rig.h"
#include "support/http_test_server.h"

namespace quelt::resolver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using quelt::testing::TestServer;
namespace fs = std::filesystem;

using HostileRequestTest = ResolverTest;

// What an upstream saw of one request.
struct Seen {
  std::string target, host, forwardedFor;
};

// An upstream that notes every request and answers each with 200 "ok" on a kept connection.
struct RecordingUpstream {
  explicit RecordingUpstream(asio::any_io_executor ex)
      : seen(std::make_shared<std::vector<Seen>>()),
        server(ex, [seen = seen](quelt::testing::Stream s, int) -> awaitable<void> {
          beast::flat_buffer buf;
          while (auto req = co_await quelt::testing::ReadRequest(s, buf)) {
            seen->push_back({std::string(req->target()),
                             std::string((*req)[beast::http::field::host]),
                             std::string((*req)["X-Forwarded-For"])});
            if (!co_await quelt::testing::WriteAll(s, quelt::testing::Reply(200, "ok"))) break;
          }
        }) {}
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  std::shared_ptr<std::vector<Seen>> seen;
  TestServer server;
};

// One raw request on a new flow and the answer (none when the connection ended first).
awaitable<std::optional<Response>> Exchange(Edge& edge, std::string request,
                                            std::int64_t port = 80) {
  auto conn = edge.open(TcpFlow("site.test", port));
  co_await Send(conn, std::move(request));
  beast::flat_buffer buf;
  auto res = co_await ReadResponse(conn, buf);
  conn.close();
  co_return res;
}

std::string head(std::string_view line, std::string_view headers = "Host: site.test\r\n") {
  return std::string(line) + "\r\n" + std::string(headers) + "\r\n";
}

TEST_F(HostileRequestTest, AnUpgradeTheUpstreamRefusesLeavesTheConnectionParsed) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    RecordingUpstream upstream(ex);
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    rule->UpstreamURL = upstream.url();
    rule->RewriteHost = "inside.test";
    EXPECT_TRUE(edge.root->AcceptHttp(rule));

    auto conn = edge.open(TcpFlow("site.test", 80));
    co_await Send(conn, head("GET /not-ws HTTP/1.1",
                             "Host: site.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "X-Forwarded-For: 9.9.9.9\r\n") +
                            head("GET /smuggled HTTP/1.1",
                                 "Host: internal.admin\r\nX-Forwarded-For: 127.0.0.1\r\n"));
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      auto res = co_await ReadResponse(conn, buf);
      EXPECT_TRUE(res && res->result_int() == 200) << i;
    }
    conn.close();
    EXPECT_EQ(upstream.seen->size(), 2u);
    if (upstream.seen->size() != 2u) co_return;
    const auto& upgrade = (*upstream.seen)[0];
    const auto& next = (*upstream.seen)[1];
    EXPECT_EQ(upgrade.target, "/not-ws");
    EXPECT_EQ(upgrade.forwardedFor, "9.9.9.9, 127.0.0.7");
    EXPECT_EQ(next.target, "/smuggled");
    EXPECT_EQ(next.host, "inside.test");
    EXPECT_EQ(next.forwardedFor, "9.9.9.9, 127.0.0.7");
  });
}

TEST_F(HostileRequestTest, LinksOutOfTheWebRootAreNotFollowed) {
  fs::create_directories(dir_ / "www/inner");
  fs::create_directories(dir_ / "outside");
  quelt::testing::WriteAll(dir_ / "www/inner/page.txt", "inside");
  quelt::testing::WriteAll(dir_ / "outside/secret.txt", "secret");
  fs::create_symlink("../outside/secret.txt", dir_ / "www/link_out");
  fs::create_symlink(dir_ / "outside", dir_ / "www/dir_out");
  fs::create_symlink("inner/page.txt", dir_ / "www/link_in");
  fs::create_symlink(dir_ / "www/inner", dir_ / "www/dir_in");
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    rule->WebRoot = (dir_ / "www").string();
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    struct Case {
      std::string path;
      int status;
      std::string body;
    };
    // Before the step, and after it: the folder moves away and another takes its name, so the
    // old one is outside now, also for a link into it, and the new one serves.
    const std::vector<Case> phases[] = {
        {{"/link_out", 404, "404 page not found\n"},
         {"/dir_out/", 404, "404 page not found\n"},
         {"/dir_out/secret.txt", 404, "404 page not found\n"},
         {"/link_in", 200, "inside"},
         {"/dir_in/page.txt", 200, "inside"}},
        {{"/link_old", 404, "404 page not found\n"},
         {"/inner/page.txt", 404, "404 page not found\n"},
         {"/new.txt", 200, "new"}},
    };
    for (const auto& cases : phases) {
      for (const auto& c : cases) {
        auto res = co_await Exchange(edge, head("GET " + c.path + " HTTP/1.1"));
        EXPECT_TRUE(res) << c.path;
        if (!res) continue;
        EXPECT_EQ(res->result_int(), c.status) << c.path;
        EXPECT_EQ(res->body(), c.body) << c.path;
      }
      if (&cases == &phases[std::size(phases) - 1]) break;  // no step after the last phase
      fs::rename(dir_ / "www", dir_ / "old");
      fs::create_directories(dir_ / "www");
      quelt::testing::WriteAll(dir_ / "www/new.txt", "new");
      fs::create_symlink("../old/inner/page.txt", dir_ / "www/link_old");
    }
  });
}

TEST_F(HostileRequestTest, BadFramingHostsAndTargetsAreRefused) {
  fs::create_directories(dir_ / "www");
  quelt::testing::WriteAll(dir_ / "www/twelve.txt", "twelve bytes");
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    RecordingUpstream upstream(ex);
    Edge edge(ex);
    co_await edge.start();
    auto files = RuleFor("site.test");
    files->WebRoot = (dir_ / "www").string();
    files->Redirect = true;
    EXPECT_TRUE(edge.root->AcceptHttp(files));
    auto proxied = RuleFor("proxy.test");
    proxied->UpstreamURL = upstream.url();
    EXPECT_TRUE(edge.root->AcceptHttp(proxied));
    const std::string https = "X-Forwarded-Proto: https\r\n";
    struct Case {
      std::string host, request;
      int status;
    } cases[] = {
        // A body framed by anything but a final chunked has no knowable length.
        {"proxy.test",
         head("POST / HTTP/1.1", "Host: proxy.test\r\nTransfer-Encoding: xchunked\r\n"), 400},
        {"proxy.test", head("POST / HTTP/1.1", "Host: proxy.test\r\nTransfer-Encoding: gzip\r\n"),
         400},
        {"proxy.test",
         head("POST / HTTP/1.1", "Host: proxy.test\r\nTransfer-Encoding: chunked, identity\r\n"),
         400},
        {"proxy.test",
         head("POST / HTTP/1.1", "Host: proxy.test\r\nTransfer-Encoding: gzip, chunked\r\n"), 501},
        {"proxy.test",
         head("POST / HTTP/1.1", "Host: proxy.test\r\nTransfer-Encoding: chunked\r\n") + "zz\r\n",
         400},
        // Hosts that would change where a redirect built from them points.
        {"site.test", head("GET /a HTTP/1.1", "Host: evil.com/x?\r\n"), 400},
        {"site.test", head("GET /a HTTP/1.1", "Host: a@evil.com\r\n"), 400},
        {"site.test", head("GET /a HTTP/1.1", "Host: evil.com#x\r\n"), 400},
        {"site.test", head("GET /twelve.txt HTTP/1.1", "Host: site.test:80\r\n" + https), 200},
        // The last 0 bytes of a file are nothing to send.
        {"site.test",
         head("GET /twelve.txt HTTP/1.1", "Host: site.test\r\nRange: bytes=-0\r\n" + https), 416},
        {"site.test", head("OPTIONS * HTTP/1.1"), 200},
        {"site.test", head("GET * HTTP/1.1"), 400},
        {"site.test", head("CONNECT site.test:443 HTTP/1.1", "Host: site.test:443\r\n"), 405},
    };
    for (const auto& c : cases) {
      auto conn = edge.open(TcpFlow(c.host, 80));
      co_await Send(conn, c.request);
      beast::http::response_parser<beast::http::string_body> p;
      p.skip(c.request.starts_with("CONNECT"));  // an answer to CONNECT has no body to wait for
      beast::flat_buffer buf;
      auto [ec, n] = co_await beast::http::async_read(conn, buf, p, tuple);
      EXPECT_FALSE(ec) << c.request << ec.message();
      if (!ec) {
        EXPECT_EQ(p.get().result_int(), c.status) << c.request;
      }
      conn.close();
    }
    // None reached the upstream as a whole request.
    EXPECT_EQ(upstream.seen->size(), 0u);
  });
}

TEST_F(HostileRequestTest, NetworkTextCannotForgeALogLine) {
  fs::create_directories(dir_ / "www");
  trace::Init(dir_ / "config.json", trace::Warning);
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    rule->WebRoot = (dir_ / "www").string();
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    auto res = co_await Exchange(
        edge, head("GET /nofile%0a2026/01/01%2000:00:00%20[ERROR]%20forged%0d HTTP/1.1"));
    EXPECT_TRUE(res && res->result_int() == 404);
  });
  auto log = traceLog();
  EXPECT_NE(log.find("nofile\\n2026/01/01 00:00:00 [ERROR] forged\\r"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("2026/01/01 00:00:00")) << line;
}

TEST_F(HostileRequestTest, AnAnnouncedBodyThatNeverComesDoesNotHoldTheFlow) {
  fs::create_directories(dir_ / "www");
  quelt::testing::WriteAll(dir_ / "www/index.html", "<p>hi</p>");
  trace::Init(dir_ / "config.json", trace::Warning);  // debug request dumps wait for the body
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    rule->WebRoot = (dir_ / "www").string();
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    auto conn = edge.open(TcpFlow("site.test", 80));
    co_await Send(conn,
                  head("POST / HTTP/1.1", "Host: site.test\r\nContent-Length: 100000000\r\n"));
    beast::flat_buffer buf;
    auto res = co_await ReadResponse(conn, buf);
    EXPECT_TRUE(res && res->result_int() == 200);
    EXPECT_TRUE(co_await EndsWithin(conn, 2s));
  });
}

// The upstream takes every request and never answers: when the public clients hang up, their
// flows end, and with them the requests and the upstream connections they opened.
TEST_F(HostileRequestTest, ARequestEndsWithItsFlow) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto open = std::make_shared<int>(0);
    auto accepted = std::make_shared<int>(0);
    TestServer silent(ex, [open, accepted](quelt::testing::Stream s, int) -> awaitable<void> {
      ++*open;
      ++*accepted;
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        if (ec) break;
      }
      --*open;
    });
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("site.test");
    rule->UpstreamURL = "http://127.0.0.1:" + std::to_string(silent.port());
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    constexpr int kClients = 20;
    std::vector<Stream> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(edge.open(TcpFlow("site.test", 80)));
      co_await Send(clients.back(), head("GET / HTTP/1.1"));
    }
    for (int i = 0; i < 200 && *accepted < kClients; ++i) co_await Sleep(10ms);
    EXPECT_EQ(*accepted, kClients);
    for (auto& c : clients) c.close();
    for (int i = 0; i < 200 && *open > 0; ++i) co_await Sleep(10ms);
    EXPECT_EQ(*open, 0);
  });
}

}  // namespace
}  // namespace quelt::resolver
