/*
 * Puts a reverse proxy between a scripted client and a scripted upstream on a loopback port and
 * checks what each end sees. The client is usually one end of a pipe whose other end the proxy's
 * server serves; the upstream is an Upstream object with a server of its own, or raw socket code
 * where exact bytes, silence or a sudden close matter. The pool tests send a first request, watch
 * IdleCount until its connection is parked or dropped, and then look at what becomes of it or of
 * the next request. Helper coroutines run detached beside the test body, so they own what they use
 * through shared pointers or refer to objects that stay in scope while the test talks to them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <set>
#include <vector>

#include "http_test_support.h"
#include "platform/http/reverse_proxy.h"
#include "platform/net/descriptors.h"
#include "platform/net/remote_addr_stream.h"
#include "platform/net/tls_context.h"
#include "platform/shards.h"
#include "support/run_async.h"
#include "support/run_on_shards.h"
#include "support/test_certs.h"

namespace quelt::platform::http {
namespace {

using namespace testing;
using quelt::testing::RunAsync;

// An upstream on a loopback port, served by its own server.
struct Upstream {
  // The acceptor is bound and listening once it is constructed, so a proxy may connect before the
  // accept loop has run. Without a `tls` callback the same ServeTls call serves plain HTTP.
  Upstream(const asio::any_io_executor& ex, HandlerFunc fn, TlsContextFor tls = nullptr,
           ServerOptions opts = {})
      : server(NewServer(std::move(fn), std::move(opts))),
        acceptor(std::make_shared<asio::ip::tcp::acceptor>(
            ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {
    // Port 0 asked the system for a free port; this reads back the one it gave.
    port = acceptor->local_endpoint().port();
    // The accept loop owns the acceptor too: it outlives this object until the loop has ended.
    asio::co_spawn(ex, serve(server, acceptor, std::move(tls)), asio::detached);
  }
  // Static, with its arguments by value, so the coroutine frame holds its own references and does
  // not touch the Upstream object.
  static awaitable<void> serve(std::shared_ptr<Server> s,
                               std::shared_ptr<asio::ip::tcp::acceptor> a, TlsContextFor tls) {
    co_await s->ServeTls(*a, std::move(tls));
  }
  // Closes only the server; the acceptor is left to the loop's own reference.
  ~Upstream() { server->Close(); }
  // `rest` is appended as it stands, so it has to begin with a slash when it is not empty.
  std::string url(std::string scheme = "http", std::string rest = "") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + rest;
  }
  std::shared_ptr<Server> server;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

// A client connection to a proxy server, seen as coming from 203.0.113.7.
net::Stream proxyClient(const asio::any_io_executor& ex, std::shared_ptr<Server> proxyServer) {
  net::Pipe pipe(ex);
  // Only the served end carries the address, which is what the proxy adds to X-Forwarded-For,
  // without the port.
  auto end = net::WithRemoteAddress(pipe.second, "203.0.113.7:40000");
  // The lambda's copies keep the server and this end of the pipe alive while the connection is
  // served, so callers can pass a temporary server and drop it.
  asio::co_spawn(
      ex, [proxyServer, end]() -> awaitable<void> { co_await proxyServer->ServeConn(end); },
      asio::detached);
  return pipe.first;
}

// Gives back only the server. Tests that also ask the proxy for its idle count build it with
// newProxy.
std::shared_ptr<Server> proxyTo(const std::string& url, ReverseProxyOptions opts = {}) {
  auto proxy = ReverseProxy::New(url, std::move(opts));
  EXPECT_TRUE(proxy) << (proxy ? "" : proxy.error().text());
  return Server::New(*proxy);
}

TEST(ReverseProxy, HeadersPathsAndForwarding) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    std::string seen;
    Upstream up(ex, [&](ResponseWriter& w, Request& r) -> awaitable<void> {
      // Method, target, host and fields go into one string in arrival order, so a single
      // comparison catches a field that is extra, lost or out of place.
      seen = r.method + " " + r.RequestURI() + " host=" + r.host;
      for (const auto& f : r.header)
        seen += "|" + std::string(f.name_string()) + "=" + std::string(f.value());
      // Keep-Alive is hop-by-hop by itself, X-Hop only because Connection names it. Neither may
      // reach the client, while X-Up must.
      w.Header().set("Keep-Alive", "timeout=5");
      w.Header().set("Connection", "X-Hop");
      w.Header().set("X-Hop", "1");
      w.Header().set("X-Up", "yes");
      co_await w.Write("from upstream");
    });
    // The base path and query are joined with the request's: /app and /x give /app/x, a=1 and b=2
    // give a=1&b=2.
    auto client = proxyClient(ex, proxyTo(up.url("http", "/app?a=1")));
    // X-Secret has to vanish because Connection names it; Keep-Alive, Proxy-Authorization and
    // Upgrade go as well. Upgrade is not named in Connection, so it does not count as a request to
    // switch protocols. Te survives with its value trailers.
    co_await Send(
        client,
        "GET /x?b=2 HTTP/1.1\r\nHost: site.example\r\nConnection: keep-alive, X-Secret\r\n"
        "X-Secret: s\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\n"
        "Upgrade: h2c\r\nTe: trailers\r\nX-Forwarded-For: 198.51.100.1\r\nX-Keep: k\r\n\r\n");
    beast::flat_buffer buf;
    auto r = co_await ReadResponse(client, buf);
    EXPECT_EQ(r.body(), "from upstream");
    EXPECT_EQ(r["X-Up"], "yes");
    EXPECT_EQ(r.find("X-Hop"), r.end());
    EXPECT_EQ(r.find("Keep-Alive"), r.end());
    EXPECT_EQ(seen,
              "GET /app/x?a=1&b=2 host=site.example|X-Keep=k|Te=trailers"
              "|X-Forwarded-For=198.51.100.1, 203.0.113.7")
        << seen;
  });
}

// The upstream's answer fields reach the client whole, whether the handler in front of the proxy
// set fields of its own first (they stay) or left the table empty (the answer's table is taken).
TEST(ReverseProxy, AnswerFieldsBesideTheHandlersOwn) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Upstream up(ex, [](ResponseWriter& w, Request&) -> awaitable<void> {
      w.Header().set("X-Up", "yes");
      // Insert keeps both cookies as separate fields, where set would replace the first.
      w.Header().insert("Set-Cookie", "a=1");
      w.Header().insert("Set-Cookie", "b=2");
      co_await w.Write("body");
    });
    // Made once and used by both front servers, whose handlers refer to it, so it has to outlive
    // the loop.
    auto proxy = ReverseProxy::New(up.url());
    EXPECT_TRUE(proxy);
    // The first round leaves the header table empty before the proxy runs, the second puts X-Front
    // into it.
    for (bool own : {false, true}) {
      auto front = NewServer([&](ResponseWriter& w, Request& r) -> awaitable<void> {
        if (own) w.Header().set("X-Front", "1");
        co_await (*proxy)->ServeHTTP(w, r);
      });
      auto r = co_await RoundTrip(ex, front, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(r.body(), "body");
      EXPECT_EQ(r["X-Up"], "yes");
      EXPECT_EQ(r.count("Set-Cookie"), 2u);
      // The 4 bytes of "body": the length comes through as a single valid field in both rounds.
      EXPECT_EQ(r["Content-Length"], "4");
      EXPECT_EQ(r.count("X-Front"), own ? 1u : 0u);
    }
  });
}

// The head exactly as the upstream reads it: the client's fields in their order, hop-by-hop ones
// and those named in Connection gone, then what the proxy sets (Te, the upgrade, X-Forwarded-For,
// the body's framing); values cleaned of surrounding blanks.
TEST(ReverseProxy, UpstreamHeadBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;  // what the upstream reads
  };
  // In the first row /base/ and /p join with a single slash, and x-a moves up beside X-A because
  // Beast keeps fields of one name together. Connection names the forwarding field in lower case,
  // which still drops the client's list, so the proxy starts a new one. In the second row two such
  // fields are merged into one list with the client's address last.
  const Case cases[] = {
      {"fields in order, duplicates together, a Connection-named X-Forwarded-For dropped",
       "GET /p?q=1 HTTP/1.1\r\nHost: site.example\r\nX-A: 1\r\nConnection: close, "
       "x-forwarded-for\r\nX-Forwarded-For: 198.51.100.1\r\nX-B:  two  \r\nx-a: 3\r\n"
       "Content-Length: 0\r\nTe: trailers, deflate\r\n\r\n",
       "GET /base/p?k=v&q=1 HTTP/1.1\r\nHost: site.example\r\nX-A: 1\r\nx-a: 3\r\nX-B: two\r\n"
       "Content-Length: 0\r\nTe: trailers\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n"},
      {"a body's length goes last, after the forwarded client",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX-Forwarded-For: 198.51.100.1, "
       "198.51.100.2\r\nX-Forwarded-For: 198.51.100.3\r\nKeep-Alive: 5\r\n\r\nabc",
       "POST /base/?k=v HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 198.51.100.1, 198.51.100.2, "
       "198.51.100.3, 203.0.113.7\r\nContent-Length: 3\r\n\r\n"},
      {"an upgrade is asked for again",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "GET /base/ws?k=v HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Version: 13\r\n"
       "Connection: Upgrade\r\nUpgrade: websocket\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::any_io_executor ex) -> awaitable<void> {
      // A bare acceptor is used because a server would parse the head, and the order and spelling
      // of its bytes are the point here.
      asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      const auto port = acceptor.local_endpoint().port();
      auto client =
          proxyClient(ex, proxyTo("http://127.0.0.1:" + std::to_string(port) + "/base/?k=v"));
      // Sending comes before accepting, because it is the request that makes the proxy connect.
      co_await Send(client, c.request);
      auto upstream = co_await acceptor.async_accept(use_awaitable);
      std::string head;
      char byte;
      // Reading byte by byte stops right behind the blank line, so body bytes such as abc do not
      // end up in `head`.
      while (!head.ends_with("\r\n\r\n")) {
        // The tuple token returns the error as a value instead of throwing, so an early close ends
        // the loop and shows up as a mismatch below.
        auto [ec, n] = co_await upstream.async_read_some(asio::buffer(&byte, 1), tuple);
        if (ec) break;
        head += byte;
      }
      EXPECT_EQ(head, c.head);
      upstream.close();
      client.close();
    });
  }
}

TEST(ReverseProxy, RefusingUpstreamGives502) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    std::uint16_t port;
    {
      // Binding and then closing at the end of the block gives a port number on which nothing
      // listens, so the connection attempt is refused.
      asio::ip::tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
      port = closed.local_endpoint().port();
    }
    std::string logged;
    ReverseProxyOptions opts;
    // Keeps only the latest line; the text is copied because the view need not outlive the call.
    opts.errorLog = [&](std::string_view line) { logged = std::string(line); };
    auto client = proxyClient(ex, proxyTo("http://127.0.0.1:" + std::to_string(port), opts));
    co_await Send(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    beast::flat_buffer buf;
    auto r = co_await ReadResponse(client, buf);
    // The client gets a bare 502 with an empty body; the reason goes only to the log.
    EXPECT_EQ(r.result_int(), 502);
    EXPECT_EQ(r.body(), "");
    EXPECT_TRUE(logged.starts_with("http: proxy error: dial tcp")) << logged;
  });
}

TEST(ReverseProxy, SilentUpstreamGives504AfterTheHeadLimit) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // Takes the connection and never answers.
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Holds the accepted connection open. If it were closed the proxy would see a broken
    // connection instead of silence.
    asio::ip::tcp::socket held(ex);
    // Started without waiting, since the connection comes only after the request is sent further
    // down.
    silent.async_accept(held, [](boost::system::error_code) {});
    ReverseProxyOptions opts;
    opts.responseHeaderTimeout = std::chrono::milliseconds(200);
    auto client = proxyClient(
        ex, proxyTo("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), opts));
    co_await Send(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    beast::flat_buffer buf;
    auto r = co_await ReadResponse(client, buf);
    // 504 sets a late answer apart from the 502 of an upstream that cannot be reached.
    EXPECT_EQ(r.result_int(), 504);
  });
}

TEST(ReverseProxy, EventsArriveBeforeTheUpstreamEnds) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // Used as a signal more than as a clock: cancelling it wakes the upstream handler, and the 10
    // seconds only bound the wait if that does not happen.
    asio::steady_timer release(ex, std::chrono::seconds(10));
    bool released = false;
    Upstream up(ex, [&](ResponseWriter& w, Request&) -> awaitable<void> {
      w.Header().set("Content-Type", "text/event-stream");
      co_await w.Write("data: one\n\n");
      // Without the flush the short event could sit in the server's buffer until the handler ends.
      co_await w.Flush();
      co_await release.async_wait(tuple);  // held until the client has the first event
      released = true;
      co_await w.Write("data: two\n\n");
    });
    auto client = proxyClient(ex, proxyTo(up.url()));
    // Connection: close makes the end of the answer the end of the stream, which ReadToEnd further
    // down waits for.
    co_await Send(client, "GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string got;
    char buf[1024];
    // Reads raw bytes, because ReadResponse returns only after the whole answer and the upstream
    // does not finish before the release.
    while (got.find("data: one") == std::string::npos) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), tuple);
      // Appended before the error is looked at, so bytes that came along with it are kept.
      got.append(buf, n);
      if (ec) break;
    }
    EXPECT_NE(got.find("data: one\n\n"), std::string::npos);
    // The handler is still waiting at this point, so the first event was passed on while the
    // answer was unfinished.
    EXPECT_FALSE(released);
    release.cancel();
    got += co_await ReadToEnd(client);
    EXPECT_NE(got.find("data: two\n\n"), std::string::npos);
    EXPECT_TRUE(released);
  });
}

// The highest resident size the process has reached so far, in KiB on Linux. It does not fall when
// memory is freed, so a difference of two readings is the growth of the peak.
long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ReverseProxy, HundredMegabytesStreamBothWaysInBoundedMemory) {
  // 104857600 bytes, sent as 400 chunks of 256 KiB.
  static constexpr std::size_t kTotal = 100u << 20;
  RunAsync(
      [](asio::any_io_executor ex) -> awaitable<void> {
        // The upstream echoes the body as it reads it.
        Upstream up(ex, [](ResponseWriter& w, Request& r) -> awaitable<void> {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto n = co_await r.body->Read(asio::buffer(buf));
            if (!n || *n == 0) break;
            if (!co_await w.Write(asio::buffer(buf.data(), *n))) break;
          }
        });
        auto client = proxyClient(ex, proxyTo(up.url()));
        // Read just before the transfer, so memory used by setting up or by earlier tests does not
        // count as growth.
        long before = maxRssKb();
        // Sending runs beside reading. One after the other, the echo would fill the buffers on the
        // way back, the upstream would stop reading and the sender would wait forever.
        asio::co_spawn(
            ex,
            [&client]() -> awaitable<void> {
              co_await Send(client,
                            "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
              std::string chunk(256 * 1024, 'z');
              // The chunk size is in hex: 40000 is 262144, the 256 KiB of `chunk`. Both have to
              // change together.
              std::string framed = "40000\r\n" + chunk + "\r\n";
              for (std::size_t sent = 0; sent < kTotal; sent += chunk.size())
                co_await Send(client, framed);
              co_await Send(client, "0\r\n\r\n");
            },
            asio::detached);
        // buffer_body writes into memory the caller supplies, so the test itself does not hold the
        // 100 MiB it is measuring.
        beast::http::response_parser<beast::http::buffer_body> p;
        // Beast's default limit for response bodies is far below 100 MiB and would end the read
        // with an error.
        p.body_limit(boost::none);
        beast::flat_buffer buf;
        co_await beast::http::async_read_header(client, buf, p, use_awaitable);
        std::vector<char> body(64 * 1024);
        std::size_t received = 0;
        bool allZ = true;
        while (!p.is_done()) {
          // Both fields have to be set again before each read, since the parser moves them on as
          // it fills the buffer.
          p.get().body().data = body.data();
          p.get().body().size = body.size();
          auto [ec, n] = co_await beast::http::async_read_some(client, buf, p, tuple);
          // After a read, size is the space left over: with 65536 offered and 1536 left, 64000
          // bytes arrived.
          std::size_t got = body.size() - p.get().body().size;
          for (std::size_t i = 0; i < got; ++i) allZ = allZ && body[i] == 'z';
          received += got;
          // need_buffer only says that the supplied buffer is full, so the loop goes on with a new
          // one.
          if (ec && ec != beast::http::error::need_buffer) break;
        }
        EXPECT_EQ(received, kTotal);
        EXPECT_TRUE(allZ);
        // 40 MiB leaves room for buffers along the way but not for a proxy that collects the 100
        // MiB body in either direction.
        EXPECT_LT(maxRssKb() - before, 40 * 1024) << "peak resident memory grew by KiB";
      },
      1, std::chrono::seconds(180));
}

TEST(ReverseProxy, UpgradePassesThroughBothWays) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Upstream up(ex, [](ResponseWriter& w, Request& r) -> awaitable<void> {
      EXPECT_EQ(r.header["Upgrade"], "websocket");
      // After Hijack the handler owns the raw stream and has to write the 101 head itself.
      auto h = w.Hijack();
      if (!h) co_return;
      // `buffered` holds what the server had already read behind the request head. Echoing it
      // right after the answer's head shows that these bytes are not lost.
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" +
          h->buffered;
      co_await Send(h->stream, answer);
      char buf[256];
      // Echoes until the stream reports an error, which happens once the client closes at the end
      // of the test.
      for (;;) {
        auto [ec, n] = co_await h->stream.async_read_some(asio::buffer(buf), tuple);
        if (ec) break;
        co_await Send(h->stream, std::string_view(buf, n));
      }
    });
    auto client = proxyClient(ex, proxyTo(up.url()));
    // The five bytes "early" follow the request head in the same write, before the upstream has
    // agreed to the upgrade.
    co_await Send(client,
                  "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nearly");
    beast::flat_buffer buf;
    // Only the head is parsed; whatever the read brought beyond it stays in `buf`.
    beast::http::response_parser<beast::http::empty_body> p;
    co_await beast::http::async_read_header(client, buf, p, use_awaitable);
    EXPECT_EQ(p.get().result_int(), 101);
    EXPECT_EQ(p.get()[beast::http::field::upgrade], "websocket");
    // Some or all of "early" may already have been read with the 101 head, so the buffer comes
    // first and the loop fetches the rest.
    std::string echoed(static_cast<const char*>(buf.data().data()), buf.size());
    while (echoed.size() < 5) {
      char b[64];
      auto [ec, n] = co_await client.async_read_some(asio::buffer(b), tuple);
      echoed.append(b, n);
      if (ec) break;
    }
    EXPECT_EQ(echoed, "early");
    co_await Send(client, "later");
    std::string more(5, '\0');
    // Waits for exactly five bytes, however they are split on the way.
    co_await asio::async_read(client, asio::buffer(more), use_awaitable);
    EXPECT_EQ(more, "later");
    client.close();
  });
}

TEST(ReverseProxy, HttpsUpstreamCheckedUnlessInsecure) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // The test makes this certificate itself, so no trusted root vouches for it. Static, so that
    // it is made once.
    static const auto cert = quelt::testing::MakeTestCert("localhost");
    auto ctx = HttpsServerContext(cert.certPem, cert.keyPem);
    EXPECT_TRUE(ctx);
    Upstream up(
        ex,
        [](ResponseWriter& w, Request& r) -> awaitable<void> {
          // The answer tells how the request arrived, so "tls" in the body proves that the
          // upstream leg was encrypted.
          co_await w.Write(r.tls ? "tls" : "plain");
        },
        [&](const ClientHelloInfo&) -> Result<net::TlsContext> { return *ctx; });
    // One upstream serves both rounds, so only the proxy's option can account for the different
    // outcome.
    for (bool insecure : {true, false}) {
      ReverseProxyOptions opts;
      opts.insecureSkipVerify = insecure;
      auto client = proxyClient(ex, proxyTo(up.url("https"), opts));
      co_await Send(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      beast::flat_buffer buf;
      auto r = co_await ReadResponse(client, buf);
      // A failed certificate check reaches the client in the same form as a failed connection: 502
      // with an empty body.
      EXPECT_EQ(r.result_int(), insecure ? 200 : 502);
      EXPECT_EQ(r.body(), insecure ? "tls" : "");
    }
  });
}

// Waits (bounded) until the proxy has parked `n` connections.
awaitable<void> untilIdle(const ReverseProxy& proxy, std::size_t n) {
  // Looks every millisecond for up to 2000 rounds. Running out of rounds is not reported here, so
  // callers check IdleCount afterwards. With `n` at 0 it returns at once when nothing has been
  // parked yet, so it cannot prove by itself that nothing will be.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && proxy.IdleCount() != n; ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(use_awaitable);
  }
}

// Suspends only the calling coroutine; others on the same executor go on running meanwhile.
awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Returns the proxy itself, so a test can give it to a server and still read IdleCount or drop its
// own reference.
std::shared_ptr<ReverseProxy> newProxy(const std::string& url, ReverseProxyOptions opts = {}) {
  auto proxy = ReverseProxy::New(url, std::move(opts));
  EXPECT_TRUE(proxy);
  return *proxy;
}

TEST(ReverseProxyPool, ReusesAnUpstreamConnectionOnlyAfterAWholeAnswer) {
  struct Case {
    const char* name;
    std::string first;  // the first request
    bool clientLeavesEarly;
    std::size_t connections;  // upstream connections for the two requests
  };
  // One connection for two requests means the first was used again, two means it was not. Only the
  // whole answer leaves the upstream connection at a clean boundary where a new request can start.
  const Case cases[] = {
      {"whole answer", "GET /plain HTTP/1.1\r\nHost: a\r\n\r\n", false, 1},
      {"upstream asks to close", "GET /close HTTP/1.1\r\nHost: a\r\n\r\n", false, 2},
      {"answer not read whole", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", true, 2},
      {"upgrade",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::any_io_executor ex) -> awaitable<void> {
      // Every upstream connection comes from a port of its own, so the number of distinct remote
      // addresses is the number of connections.
      std::set<std::string> conns;
      Upstream up(ex, [&](ResponseWriter& w, Request& r) -> awaitable<void> {
        conns.insert(r.remoteAddr);
        if (r.path == "/close") w.Header().set("Connection", "close");
        if (r.path == "/ws") {
          auto h = w.Hijack();
          if (!h) co_return;
          co_await Send(h->stream,
                        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\n\r\n");
          // Ending the upgraded connection from this side lets the proxy finish with it; it no
          // longer speaks HTTP and must not be parked.
          h->stream.close();
          co_return;
        }
        if (r.path == "/big") {
          // 64 pieces of 64 KiB make 4 MiB, so a client that leaves after the head leaves an
          // answer behind that was not read whole.
          std::string piece(64 * 1024, 'b');
          for (int i = 0; i < 64; ++i)
            if (!co_await w.Write(piece) || !co_await w.Flush()) break;
          co_return;
        }
        co_await w.Write("ok");
      });
      auto proxy = newProxy(up.url());
      auto server = Server::New(proxy);
      auto first = proxyClient(ex, server);
      co_await Send(first, c.first);
      beast::flat_buffer buf;
      // For /big the rest is left unread on purpose, and after a 101 there is no HTTP body to wait
      // for, so only the head is read.
      if (c.clientLeavesEarly || c.first.find("Upgrade") != std::string::npos) {
        beast::http::response_parser<beast::http::empty_body> head;
        co_await beast::http::async_read_header(first, buf, head, use_awaitable);
      } else {
        (void)co_await ReadResponse(first, buf);
      }
      first.close();
      co_await untilIdle(*proxy, c.connections == 1 ? 1 : 0);
      // Where nothing should be parked, untilIdle may return before the proxy has finished with
      // the first request. The pause gives a connection parked by mistake time to show up in the
      // count.
      co_await pause(std::chrono::milliseconds(50));
      EXPECT_EQ(proxy->IdleCount(), c.connections == 1 ? 1u : 0u);

      // A new client connection to the same server, so reuse has to come from a pool shared
      // between clients.
      auto second = proxyClient(ex, server);
      co_await Send(second, "GET /plain HTTP/1.1\r\nHost: a\r\n\r\n");
      beast::flat_buffer buf2;
      auto r = co_await ReadResponse(second, buf2);
      EXPECT_EQ(r.body(), "ok");
      second.close();
      // Checked after the second answer, when a new upstream connection, if one was needed, has
      // been recorded.
      EXPECT_EQ(conns.size(), c.connections);
      proxy->CloseIdleConnections();
    });
  }
}

// Echoes "<method> <body>".
awaitable<void> echoRequest(ResponseWriter& w, Request& r) {
  // One read of at most 16 bytes is enough for the three-byte bodies used here. No body, or a
  // failed read, leaves just the method and a blank.
  std::string body(16, '\0');
  auto n = co_await r.body->Read(asio::buffer(body));
  body.resize(n ? *n : 0);
  co_await w.Write(r.method + " " + body);
}

TEST(ReverseProxyPool, AConnectionTheUpstreamClosedWhileParkedIsNeverHandedOut) {
  // A GET could be repeated unnoticed after a failure, but a POST is not sent twice, so the two
  // POST rows succeed only if the closed connection was not tried at all.
  const std::string requests[] = {
      "GET /g HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
      "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
  };
  static const auto cert = quelt::testing::MakeTestCert("localhost");
  for (bool tls : {false, true}) {
    for (const auto& request : requests) {
      SCOPED_TRACE((tls ? "https: " : "http: ") + request);
      RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
        std::set<std::string> conns;
        ServerOptions upOpts;
        upOpts.idleTimeout = std::chrono::milliseconds(20);  // the upstream drops idle connections
        auto ctx = HttpsServerContext(cert.certPem, cert.keyPem);
        // Left empty for plain HTTP, which makes Upstream serve without TLS.
        TlsContextFor tlsFor;
        if (tls) tlsFor = [&](const ClientHelloInfo&) -> Result<net::TlsContext> { return *ctx; };
        Upstream up(
            ex,
            [&](ResponseWriter& w, Request& r) -> awaitable<void> {
              conns.insert(r.remoteAddr);
              co_await echoRequest(w, r);
            },
            tlsFor, upOpts);
        ReverseProxyOptions opts;
        // Set in both modes but it matters only for https, where the test certificate would
        // otherwise be refused.
        opts.insecureSkipVerify = true;
        auto proxy = newProxy(up.url(tls ? "https" : "http"), opts);
        auto client = proxyClient(ex, Server::New(proxy));
        // The warm-up puts one connection into the pool for the upstream to close.
        co_await Send(client, "GET /warm HTTP/1.1\r\nHost: a\r\n\r\n");
        beast::flat_buffer buf;
        (void)co_await ReadResponse(client, buf);
        co_await untilIdle(*proxy, 1);
        // The upstream's close takes the connection out of the pool, not the next request.
        for (int i = 0; i < 200 && proxy->IdleCount() != 0; ++i)
          co_await pause(std::chrono::milliseconds(5));
        // No request was sent in between, so the proxy noticed the close while the connection lay
        // idle.
        EXPECT_EQ(proxy->IdleCount(), 0u);

        co_await Send(client, request);
        auto r = co_await ReadResponse(client, buf);
        EXPECT_EQ(r.result_int(), 200);
        // echoRequest puts a blank after the method even when the body is empty, hence "GET " and
        // "POST ".
        EXPECT_EQ(r.body(), request.substr(0, 4) == "GET " ? "GET "
                            : request.ends_with("abc")     ? "POST abc"
                                                           : "POST ");
        // The warm-up's connection and a new one for the request under test.
        EXPECT_EQ(conns.size(), 2u);
        client.close();
        proxy->CloseIdleConnections();
      });
    }
  }
}

// What a raw upstream has seen: its connections and every request's method and path in turn.
struct Seen {
  int conns = 0;
  std::vector<std::string> requests;
};

// One request off `socket` (its method and path; the body is read by its Content-Length and
// dropped); none when the connection ends first.
awaitable<std::optional<std::string>> readRequest(asio::ip::tcp::socket& socket,
                                                  std::string& buffered) {
  char buf[4096];
  for (;;) {
    // The buffer is searched before the socket is read, because an earlier read may already have
    // brought the next request.
    auto end = buffered.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = buffered.substr(0, end + 4);
      std::size_t length = 0;
      // The name is matched in exactly this spelling. 16 is the length of "Content-Length: ", and
      // stoul stops at the CR behind the digits. Without the field the length stays 0.
      if (auto at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      if (buffered.size() >= head.size() + length) {
        // Removes just this request with its body; bytes behind it stay in `buffered` for the next
        // call.
        buffered.erase(0, head.size() + length);
        // Cuts at the second blank: "GET /g HTTP/1.1" becomes "GET /g".
        co_return head.substr(0, head.find(' ', head.find(' ') + 1));
      }
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return std::nullopt;
    buffered.append(buf, n);
  }
}

// Answers the first request of each connection (after `delay`) and closes the connection on
// the next one without a word, as an upstream does that closed it just as the request came.
awaitable<void> answerOnceThenDie(asio::ip::tcp::socket socket, std::shared_ptr<Seen> seen,
                                  std::chrono::milliseconds delay) {
  ++seen->conns;
  std::string buffered;
  // `n` counts the requests on this connection, so 0 is the one that gets an answer.
  for (int n = 0;; ++n) {
    auto request = co_await readRequest(socket, buffered);
    if (!request) co_return;
    seen->requests.push_back(*request);
    // The request is recorded first, so the test can count the failed try. Returning destroys the
    // socket, which closes the connection.
    if (n > 0) co_return;
    co_await pause(delay);
    const auto method = request->substr(0, request->find(' '));
    // The body is the method's name. For HEAD the length 4 is announced but no body follows, as
    // the protocol demands.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(method.size()) + "\r\n\r\n" +
        (method == "HEAD" ? "" : method);
    co_await asio::async_write(socket, asio::buffer(answer), use_awaitable);
  }
}

awaitable<void> acceptDying(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                            std::shared_ptr<Seen> seen, std::chrono::milliseconds delay) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple);
    // Closing the acceptor makes the pending accept fail, which is how the test ends this loop.
    if (ec) co_return;
    // Each connection gets its own coroutine, so a delayed answer on one does not hold up the
    // accept of the next.
    asio::co_spawn(acceptor->get_executor(), answerOnceThenDie(std::move(socket), seen, delay),
                   asio::detached);
  }
}

TEST(ReverseProxyPool, AReusedConnectionThatDiesSendsAnIdempotentRequestOnceMoreOnANewOne) {
  struct Case {
    std::string request;
    int status;
    int conns;  // upstream connections in all: two kept ones, and one more for a second try
  };
  // Two connections come from the warm-up. A repeated request opens a third and is answered there;
  // a POST stops at two with a 502.
  const Case cases[] = {
      {"GET /g HTTP/1.1\r\nHost: a\r\n\r\n", 200, 3},
      {"HEAD /g HTTP/1.1\r\nHost: a\r\n\r\n", 200, 3},
      {"PUT /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 200, 3},
      {"DELETE /d HTTP/1.1\r\nHost: a\r\n\r\n", 200, 3},
      // A POST is never sent twice, with a body or without.
      {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 502, 2},
      {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 502, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RunAsync([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
          ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
      auto seen = std::make_shared<Seen>();
      // Answers held a while: the two warm-up requests overlap, so two connections get parked.
      asio::co_spawn(ex, acceptDying(acceptor, seen, std::chrono::milliseconds(30)),
                     asio::detached);
      auto proxy =
          newProxy("http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()));
      auto server = Server::New(proxy);
      // Two clients are needed, because requests on a single connection would be answered one
      // after the other and share one upstream connection.
      auto first = proxyClient(ex, server);
      auto second = proxyClient(ex, server);
      co_await Send(first, "GET /warm HTTP/1.1\r\nHost: a\r\n\r\n");
      co_await Send(second, "GET /warm HTTP/1.1\r\nHost: a\r\n\r\n");
      beast::flat_buffer buf1, buf2;
      (void)co_await ReadResponse(first, buf1);
      (void)co_await ReadResponse(second, buf2);
      co_await untilIdle(*proxy, 2);
      EXPECT_EQ(proxy->IdleCount(), 2u);

      // Both parked connections die on their next request, so a second try on the other parked one
      // would fail too. Status 200 with three connections shows that it went to a new one.
      co_await Send(first, c.request);
      // The flag tells the reader that no body follows a HEAD answer, whatever its Content-Length
      // says.
      auto r = co_await ReadResponse(first, buf1, c.request.starts_with("HEAD "));
      EXPECT_EQ(r.result_int(), c.status);
      EXPECT_EQ(seen->conns, c.conns);
      // Cut to the form in which readRequest records it, for example "PUT /p".
      const std::string line = c.request.substr(0, c.request.find(" HTTP/1.1"));
      // The upstream saw the request twice when it was repeated, and exactly once when the client
      // got the 502.
      EXPECT_EQ(std::count(seen->requests.begin(), seen->requests.end(), line),
                c.status == 200 ? 2 : 1);
      first.close();
      second.close();
      acceptor->close();
      proxy->CloseIdleConnections();
    });
  }
}

// Reads a request head on an accepted upstream socket; false when the connection ends first.
awaitable<bool> readRequestHead(asio::ip::tcp::socket& socket) {
  // Bytes behind the blank line are dropped, so this suits requests without a body.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return false;
    got.append(buf, n);
  }
  co_return true;
}

// An upstream that answers one request (then sends `unasked`, if anything) and reports when its
// connection is closed.
awaitable<void> answerOnceThenWatch(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<bool> closed, std::string unasked) {
  auto socket = co_await acceptor->async_accept(use_awaitable);
  if (!co_await readRequestHead(socket)) co_return;
  char buf[4096];
  // 40 is the length of the text (17 + 19 + 2 + 2); giving it keeps the zero that ends the literal
  // off the wire.
  co_await asio::async_write(
      socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40), use_awaitable);
  if (!unasked.empty()) {
    co_await pause(std::chrono::milliseconds(30));  // the connection is parked by now
    co_await asio::async_write(socket, asio::buffer(unasked), use_awaitable);
  }
  // Waits for the proxy to act. Only an orderly end of stream counts as closed; other errors leave
  // the flag false.
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
  *closed = ec == asio::error::eof;
}

// An upstream that sends an answer's head, then (apart) `body`, and closes when `closeAfter`.
awaitable<void> answerInTwoWrites(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::size_t length, std::string body, bool closeAfter) {
  // The announced `length` is separate from `body`, so a caller can send more or less than the
  // head promises.
  auto socket = co_await acceptor->async_accept(use_awaitable);
  if (!co_await readRequestHead(socket)) co_return;
  char buf[4096];
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), use_awaitable);
  co_await pause(std::chrono::milliseconds(20));  // the head is parsed before the body comes
  co_await asio::async_write(socket, asio::buffer(body), use_awaitable);
  // Returning destroys the socket and so closes the connection, which cuts a short body off.
  if (closeAfter) co_return;
  co_await socket.async_read_some(asio::buffer(buf), tuple);  // open until the proxy closes
}

TEST(ReverseProxyPool, ABodyReadPastTheParserEndsAsItsLengthSays) {
  struct Case {
    const char* name;
    std::string sent;  // the body bytes the upstream sends after the head
    bool closeAfter;
    bool whole;   // the client gets the whole answer
    bool parked;  // the connection goes back to the pool
  };
  const std::string body(300 * 1024, 'b');  // more than one piece
  // The head announces 307200 bytes in each row. With 17 more behind them the client still gets
  // its answer, but the connection is out of step and must not be used again. With 3 missing and
  // the connection closed, the client must see a failure and not a shorter body.
  const Case cases[] = {
      {"whole", body, false, true, true},
      {"bytes behind the answer", body + "HTTP/1.1 200 OK\r\n", false, true, false},
      {"cut short", body.substr(0, body.size() - 3), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
      auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
          ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
      asio::co_spawn(ex, answerInTwoWrites(acceptor, body.size(), c.sent, c.closeAfter),
                     asio::detached);
      auto proxy =
          newProxy("http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()));
      auto client = proxyClient(ex, Server::New(proxy));
      co_await Send(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      beast::flat_buffer buf;
      beast::http::response_parser<beast::http::string_body> res;
      res.body_limit(boost::none);
      // The error is taken as a value, since the short answer is expected to fail.
      auto [ec, n] = co_await beast::http::async_read(client, buf, res, tuple);
      EXPECT_EQ(!ec && res.get().body() == body, c.whole) << ec.message();
      // Waiting makes sense only where parking is expected; in the other rows the pause below
      // gives a wrongly parked connection time to appear.
      if (c.parked) co_await untilIdle(*proxy, 1);
      co_await pause(std::chrono::milliseconds(20));
      EXPECT_EQ(proxy->IdleCount(), c.parked ? 1u : 0u);
      client.close();
      proxy->CloseIdleConnections();
    });
  }
}

TEST(ReverseProxyPool, IdleConnectionsCloseWhenTooOldWhenTheUpstreamSpeaksOrWhenTheProxyGoes) {
  enum class Why { TooOld, UpstreamSpeaks, ProxyDropped };
  for (Why why : {Why::TooOld, Why::UpstreamSpeaks, Why::ProxyDropped}) {
    SCOPED_TRACE(static_cast<int>(why));
    // Only in this case does the test give up its proxy before it watches for the close.
    const bool drop = why == Why::ProxyDropped;
    RunAsync([why, drop](asio::any_io_executor ex) -> awaitable<void> {
      auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
          ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
      auto closed = std::make_shared<bool>(false);
      // The upstream sends something after its answer only in the UpstreamSpeaks case; in the
      // others it just waits for the close.
      asio::co_spawn(ex,
                     answerOnceThenWatch(acceptor, closed,
                                         why == Why::UpstreamSpeaks ? "HTTP/1.1 200 OK\r\n" : ""),
                     asio::detached);
      ReverseProxyOptions opts;
      // The other two cases keep the default age limit, so that a close there can be put down to
      // its own cause.
      if (why == Why::TooOld) opts.idleConnTimeout = std::chrono::milliseconds(50);
      auto proxy =
          newProxy("http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()), opts);
      auto client = proxyClient(ex, Server::New(proxy));
      co_await Send(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      beast::flat_buffer buf;
      auto r = co_await ReadResponse(client, buf);
      EXPECT_EQ(r.body(), "ok");
      co_await untilIdle(*proxy, 1);
      EXPECT_EQ(proxy->IdleCount(), 1u);
      client.close();
      if (drop) proxy.reset();  // with the client gone nothing else holds it
      // Up to 200 rounds of 5 ms, about a second, against an age limit of 50 ms and unasked bytes
      // after 30 ms.
      for (int i = 0; i < 200 && !*closed; ++i) co_await pause(std::chrono::milliseconds(5));
      EXPECT_TRUE(*closed);
      // After the reset above the pointer is null, so the count can be read only in the other two
      // cases.
      if (proxy) {
        EXPECT_EQ(proxy->IdleCount(), 0u);
      }
    });
  }
}

// Four times the 100 idle connections expected at the end, so 300 have to be let go.
constexpr int kRequests = 400;

// A burst of requests on every shard at once: each shard parks what it used, yet no more than
// the bound wait in all, and those pushed out are let go.
TEST(ReverseProxyPool, IdleConnectionsOfAllShardsStayWithinOneBound) {
  // Both ends of every upstream connection live in this process, so 400 at once need about 800
  // descriptors.
  net::RaiseDescriptorLimit();
  quelt::testing::RunOnShards(
      [](Shards& shards) -> awaitable<void> {
        auto ex = shards.executor(0);
        // The starting level, so that slots taken by other parts of the process do not enter the
        // comparison.
        const std::size_t slotsBefore = net::DescriptorSlotsTaken();
        // Every answer waits until all requests are in, so each holds a connection of its own.
        auto arrived = std::make_shared<std::atomic<int>>(0);
        Upstream up(ex, [arrived](ResponseWriter& w, Request&) -> awaitable<void> {
          ++*arrived;
          // Bounded at about 10 seconds, so a request that does not arrive leads to a failed check
          // and not to a hang.
          for (int i = 0; i < 5000 && *arrived < kRequests; ++i)
            co_await pause(std::chrono::milliseconds(2));
          co_await w.Write("ok");
        });
        // No options are given, so the bound checked below is the default one.
        auto proxy = newProxy(up.url());
        auto server = Server::New(proxy);
        auto answered = std::make_shared<std::atomic<int>>(0);
        std::vector<net::Stream> clients;
        for (int i = 0; i < kRequests; ++i) {
          // Clients are dealt out to the shards in turn, so each shard gets the same share of the
          // load.
          auto client = proxyClient(shards.executor(i % shards.size()), server);
          clients.push_back(client);
          // The stream and the counter are passed as arguments and not captured: the coroutine
          // frame keeps arguments, while captures would go with the temporary lambda.
          asio::co_spawn(
              client.get_executor(),
              [](net::Stream c, std::shared_ptr<std::atomic<int>> done) -> awaitable<void> {
                co_await Send(c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
                beast::flat_buffer buf;
                auto r = co_await ReadResponse(c, buf);
                if (r.body() == "ok") ++*done;
              }(client, answered),
              asio::detached);
        }
        for (int i = 0; i < 5000 && *answered < kRequests; ++i)
          co_await pause(std::chrono::milliseconds(2));
        EXPECT_EQ(*answered, kRequests);
        co_await pause(std::chrono::milliseconds(100));  // the last ones are parked
        // 100 is the total over all shards; a bound kept by each shard for itself would let more
        // than that wait.
        EXPECT_EQ(proxy->IdleCount(), 100u);
        // The others are closed and let go.
        EXPECT_EQ(net::DescriptorSlotsTaken(), slotsBefore + 100);
        for (auto& c : clients) c.close();
        proxy->CloseIdleConnections();
        // Leaves the other shards time to carry out the closes before the test ends.
        co_await pause(std::chrono::milliseconds(50));
      },
      4);
}

}  // namespace
}  // namespace quelt::platform::http
