/*
 * Checks the HTTP/1 server from the client's side: raw request bytes go into one end of a
 * connection, and what comes back is compared either as plain bytes or as a parsed response. The
 * tests run as coroutines inside RunAsync, so client and server take turns on the same executor,
 * and whatever must run alongside the client is started with co_spawn. Connections are in-memory
 * pipes except for one test over loopback TCP, and the TLS tests put a handshake on top of a pipe.
 * sampleServer supplies the shared handler, while tests that need to look inside a request bring
 * their own handler and record what it saw in locals. Where several responses are read from one
 * connection they share one flat_buffer, because it may already hold the start of the next one.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_test_support.h"
#include "platform/http/listener.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "support/run_async.h"
#include "support/test_certs.h"

namespace quelt::platform::http {
namespace {

using namespace testing;
using quelt::testing::RunAsync;

// Suspends only the calling coroutine, on its own executor. A blocking sleep would hold up the
// server's coroutines, whose timeouts are what the callers wait for.
awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Answers "/n/<count>" with that many bytes, "/stream" with two flushed pieces, "/echo" with the
// request body, "/headers" with fields a handler got wrong, and anything else with its path.
std::shared_ptr<Server> sampleServer(ServerOptions opts = {}) {
  return NewServer(
      [](ResponseWriter& w, Request& r) -> awaitable<void> {
        if (r.path.starts_with("/n/")) {
          // The count starts after the three characters of "/n/", so "/n/9000" gives 9000.
          // std::stoul throws if no digit follows, so requests have to supply one.
          std::string body(std::stoul(r.path.substr(3)), 'x');
          co_await w.Write(body);
        } else if (r.path == "/stream") {
          // Flush comes between the two writes, when the total length is not yet known. That rules
          // out a Content-Length and forces the chunked answer the keep-alive test expects.
          co_await w.Write("first");
          co_await w.Flush();
          co_await w.Write("second");
        } else if (r.path == "/echo") {
          // The limit of 1 MiB (1,048,576 bytes) leaves room for the largest upload sent here,
          // 300,000 bytes. A body that cannot be read is echoed as "error", which no test expects,
          // so the failure shows up in the comparison.
          auto body = co_await ReadAll(*r.body, 1 << 20);
          // Set before the first Write, since a header has to be in place before the head goes
          // out.
          w.Header().set("X-Length", std::to_string(r.contentLength));
          std::string text = body ? *body : "error";  // (a ?: temporary inside co_await
          co_await w.Write(text);                     //  is destroyed twice by GCC 12)
        } else if (r.path == "/headers") {
          w.Header().set("Bad Name", "dropped");
          w.Header().set("X-Mixed", "a\r\nInjected: 1");
          w.Header().set("cache-CONTROL", " no-store ");
          co_await w.Write("h");
        } else if (r.path == "/short") {
          // Promises ten bytes and delivers three, leaving the client seven short.
          w.Header().set("Content-Length", "10");
          co_await w.Write("abc");
        } else {
          co_await w.Write("<html><body>" + r.path + "</body></html>");
        }
      },
      opts);
}

// Runs six exchanges in a row over one connection, so each also proves that the answer before it
// ended exactly where its framing said. The request with "Connection: close" has to stay last.
TEST(HttpServer, KeepAliveFramingAndHead) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto client = ConnectPipe(ex, sampleServer());
    beast::flat_buffer buf;

    // A small body gets a Content-Length and a sniffed type.
    co_await Send(client, "GET /page HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r1 = co_await ReadResponse(client, buf);
    EXPECT_EQ(r1.result_int(), 200);
    // The handler wraps the path in 12 bytes of opening tags and 14 of closing tags, so "/page"
    // gives 12 + 5 + 14 = 31.
    EXPECT_EQ(r1[beast::http::field::content_length], "31");
    EXPECT_EQ(r1[beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_FALSE(r1[beast::http::field::date].empty());
    EXPECT_EQ(r1.body(), "<html><body>/page</body></html>");

    // A body beyond the buffer goes chunked on the same connection.
    co_await Send(client, "GET /n/100000 HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r2 = co_await ReadResponse(client, buf);
    EXPECT_TRUE(r2.chunked());
    EXPECT_EQ(r2.body().size(), 100000u);

    // Flush sends the head at once; the rest follows chunked.
    co_await Send(client, "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r3 = co_await ReadResponse(client, buf);
    EXPECT_TRUE(r3.chunked());
    EXPECT_EQ(r3.body(), "firstsecond");

    // HEAD: the length of the body, no body.
    co_await Send(client, "HEAD /page HTTP/1.1\r\nHost: a\r\n\r\n");
    // The head announces 31 bytes that never follow. The last argument tells the reader so; going
    // by Content-Length alone it would wait for them, or take the next answer for the body.
    auto r4 = co_await ReadResponse(client, buf, true);
    EXPECT_EQ(r4[beast::http::field::content_length], "31");

    // A field name that is no token is left out, line breaks in a value become blanks, and a
    // known name keeps its spelling; the answer still parses.
    co_await Send(client, "GET /headers HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r6 = co_await ReadResponse(client, buf);
    // CR and LF are replaced one for one, hence two blanks after the "a". Had the line break
    // survived, "Injected" would have arrived as a field of its own, which the next check rules
    // out.
    EXPECT_EQ(r6["X-Mixed"], "a  Injected: 1");
    EXPECT_EQ(r6.find("Injected"), r6.end());
    // The blanks around the handler's value are gone. The lookup ignores case, so the spelling
    // needs the separate check on name_string below.
    EXPECT_EQ(r6[beast::http::field::cache_control], "no-store");
    EXPECT_EQ(r6.find(beast::http::field::cache_control)->name_string(), "cache-CONTROL");
    EXPECT_EQ(r6.body(), "h");

    // A chunked upload is read as a stream; "Connection: close" ends the connection.
    co_await Send(client,
                  "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto r5 = co_await ReadResponse(client, buf);
    EXPECT_EQ(r5.body(), "abcde");
    // A chunked request does not state its length in advance, and contentLength reports that as
    // -1. The five bytes echoed come from the chunks of 3 and 2.
    EXPECT_EQ(r5["X-Length"], "-1");
    EXPECT_EQ(r5[beast::http::field::connection], "close");
    EXPECT_EQ(co_await ReadToEnd(client), "");
  });
}

// Bodies of known length larger than every buffer on the way arrive byte for byte, and the
// requests pipelined behind them (one echoed, one whose body the handler leaves to be drained)
// still parse.
TEST(HttpServer, LargeBodiesOfKnownLengthAndTheRequestsBehindThem) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto client = ConnectPipe(ex, sampleServer());
    std::string big(300'000, '\0');
    // 13 * i alone repeats every 256 bytes, so i / 509 shifts the pattern as it goes: positions 0
    // and 256 both hold 0, but 512 holds 1. Pieces that are lost, doubled or swapped therefore
    // show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 509);
    const std::string requests =
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + big +
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
        "POST /page HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
        std::string(100'000, 'q') + "GET /last HTTP/1.1\r\nHost: a\r\n\r\n";
    // Sending runs beside the reading below. Awaiting over 400,000 bytes first could leave both
    // sides stuck, the server waiting for its answers to be read and the client for its requests
    // to be taken.
    asio::co_spawn(ex, Send(client, requests), asio::detached);
    beast::flat_buffer buf;
    // Answers come in the order of the requests. The fourth proves that the 100,000 unread bytes
    // of the third request were skipped and not parsed as a request line.
    const std::string want[] = {big, "xyz", "<html><body>/page</body></html>",
                                "<html><body>/last</body></html>"};
    for (const auto& w : want) {
      auto r = co_await ReadResponse(client, buf);
      EXPECT_EQ(r.result_int(), 200);
      // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 300,000 bytes of
      // binary data.
      EXPECT_TRUE(r.body() == w) << "a body of " << r.body().size() << " bytes, not " << w.size();
    }
    // No request asked for the connection to close, so the client has to end it.
    client.close();
  });
}

// The server's end of a connection, noting the most bytes offered to one write.
class WidestWrite final : public net::StreamImpl {
 public:
  // Wraps the real stream and passes reads, writes and close straight on, so the server behaves as
  // it would without it.
  explicit WidestWrite(net::Stream next) : next_(std::move(next)) {}
  asio::any_io_executor executor() const override { return next_.get_executor(); }
  void asyncReadSome(const net::MutableBuffers& b, net::IoHandler h) override {
    next_.impl()->asyncReadSome(b, std::move(h));
  }
  void asyncWriteSome(const net::ConstBuffers& b, net::IoHandler h) override {
    // Counts the sum of all buffers in one call, noted before the call is passed on. It is thus
    // the size offered, however little of it the stream below accepts.
    widest = std::max(widest, b.totalSize());
    next_.impl()->asyncWriteSome(b, std::move(h));
  }
  void close() override { next_.close(); }
  std::string localAddress() const override { return {}; }
  std::string remoteAddress() const override { return {}; }
  std::size_t widest = 0;

 private:
  net::Stream next_;
};

// A large piece of an answer is offered to its connection in one write: written into a flow,
// that is one batch of frames and one send on the data connection, not one per 64 KiB.
TEST(HttpServer, OffersALargeAnswerPieceInOneWrite) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    net::Pipe pipe(ex, 1 << 20);
    auto end = net::Stream::make<WidestWrite>(pipe.second);
    // A plain pointer that owns nothing. It stays valid because this frame keeps end, and it must
    // refer to the same object the server writes through for widest to mean anything.
    auto* seen = static_cast<WidestWrite*>(end.impl());
    auto server = sampleServer();
    asio::co_spawn(
        ex, [server, end]() -> awaitable<void> { co_await server->ServeConn(end); },
        asio::detached);
    co_await Send(pipe.first, "GET /n/300000 HTTP/1.1\r\nHost: a\r\n\r\n");
    beast::flat_buffer buf;
    auto r = co_await ReadResponse(pipe.first, buf);
    EXPECT_EQ(r.body().size(), 300'000u);
    // A lower bound, because the same write may also carry the head or the chunk framing.
    EXPECT_GE(seen->widest, 300'000u);
    pipe.first.close();
  });
}

TEST(HttpServer, Http10ClientsAndShortBodies) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // HTTP/1.0 without keep-alive: a long body is delimited by the end of the connection.
    auto client = ConnectPipe(ex, sampleServer());
    co_await Send(client, "GET /n/9000 HTTP/1.0\r\n\r\n");
    auto raw = co_await ReadToEnd(client);
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw.substr(0, 60);
    // HTTP/1.0 has no chunked coding, so the client could not decode it. With no chunks, only the
    // close marks the end of the body.
    EXPECT_EQ(raw.find("chunked"), std::string::npos);
    // Subtracting the position of the blank line and its 4 bytes leaves the size of the body
    // alone.
    EXPECT_EQ(raw.size() - raw.find("\r\n\r\n") - 4, 9000u);

    // A handler that writes less than its declared length costs the connection.
    auto other = ConnectPipe(ex, sampleServer());
    co_await Send(other, "GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
    // ReadToEnd can return only because the server closes. On a connection kept open, the client
    // would wait for the seven missing bytes or take the next head for them.
    auto cut = co_await ReadToEnd(other);
    EXPECT_TRUE(cut.ends_with("\r\n\r\nabc")) << cut;
  });
}

TEST(HttpServer, ExpectContinue) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto client = ConnectPipe(ex, sampleServer());
    co_await Send(client,
                  "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                  "Expect: 100-continue\r\n\r\n");
    // Exactly the length of the interim answer: 21 characters of status line and 4 of line ends.
    // The body is sent only after it has arrived, as a client that waits for permission would do.
    std::string interim(25, '\0');
    co_await asio::async_read(client, asio::buffer(interim), use_awaitable);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    co_await Send(client, "body");
    beast::flat_buffer buf;
    auto r = co_await ReadResponse(client, buf);
    EXPECT_EQ(r.body(), "body");

    // A handler that never reads the body: no 100, and the connection is not reused.
    co_await Send(client,
                  "POST /page HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                  "Expect: 100-continue\r\n\r\n");
    // The client may or may not still send its 4 bytes, so the server could not tell whether what
    // comes next is body or a new request. Closing settles that.
    auto rest = co_await ReadToEnd(client);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
    EXPECT_NE(rest.find("Connection: close"), std::string::npos);
  });
}

TEST(HttpServer, HijackHandsOverBufferedBytes) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    std::string buffered;
    auto server = NewServer([&](ResponseWriter& w, Request&) -> awaitable<void> {
      auto h = w.Hijack();
      EXPECT_TRUE(h);
      // "EXTRA" reached the server along with the head and is no longer in the stream. Whoever
      // takes the connection over must use these bytes first or lose them.
      buffered = h->buffered;
      co_await Send(h->stream, "raw:" + buffered);
      h->stream.close();
      // A connection can be handed over only once.
      EXPECT_FALSE(w.Hijack());
    });
    auto client = ConnectPipe(ex, server);
    co_await Send(client, "GET /up HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\n\r\nEXTRA");
    // Nothing precedes "raw:", so the server adds no response head of its own after a hijack.
    EXPECT_EQ(co_await ReadToEnd(client), "raw:EXTRA");
  });
}

TEST(HttpServer, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    std::string answerStart;
  };
  // The request with a zero byte needs its length given, since a plain literal would stop at that
  // byte: 16 for the request line, 9 for Host, 8 for X and 2 for the blank line make 35.
  // Content-Length together with chunked is refused because the two disagree on where the body
  // ends.
  const std::vector<Case> cases = {
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers\r\n"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
      ServerOptions opts;
      // The 2,000-byte field exceeds this limit, while the other requests stay far below it and
      // fail for their own reasons.
      opts.maxHeaderBytes = 1024;
      bool called = false;
      auto server = NewServer(
          [&](ResponseWriter&, Request&) -> awaitable<void> {
            called = true;
            co_return;
          },
          opts);
      auto client = ConnectPipe(ex, server);
      co_await Send(client, c.request);
      auto answer = co_await ReadToEnd(client);
      // Only the beginning is compared, so several cases leave the wording after the status code
      // open.
      EXPECT_TRUE(answer.starts_with(c.answerStart)) << c.request << " -> " << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
      EXPECT_FALSE(called) << c.request;
    });
  }
}

TEST(HttpServer, SlowHeadersAndIdleConnectionsAreClosed) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::milliseconds(150);
    opts.idleTimeout = std::chrono::milliseconds(150);
    auto server = sampleServer(opts);
    // A head that trickles in too slowly.
    auto slow = ConnectPipe(ex, server);
    auto start = std::chrono::steady_clock::now();
    // The head is never finished: one line now, another after 100 ms, and no blank line. The limit
    // of 150 ms therefore runs out although bytes were still arriving.
    co_await Send(slow, "GET / HTTP/1.1\r\n");
    co_await sleepFor(std::chrono::milliseconds(100));
    co_await Send(slow, "Host: a\r\n");
    EXPECT_EQ(co_await ReadToEnd(slow), "");
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits 10 ms under the timeout, as the server's clock need not start at the
    // same moment as this one. The upper bound is wide to allow for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::seconds(2));

    // A kept-alive connection with nothing more to say.
    auto idle = ConnectPipe(ex, server);
    co_await Send(idle, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    beast::flat_buffer buf;
    // The answer has to be read first, so that ReadToEnd below sees only what follows it.
    co_await ReadResponse(idle, buf);
    // Twice the idle limit, so the server has already given up by the time the client reads again.
    co_await sleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(co_await ReadToEnd(idle), "");
  });
}

TEST(HttpServer, ServesLoopbackTcpAndStopsOnClose) {
  RunAsync(
      [](asio::any_io_executor ex) -> awaitable<void> {
        auto server = sampleServer();
        // Port 0 lets the system pick a free port, which is read back for the client, so parallel
        // test runs do not collide.
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        auto port = acceptor.local_endpoint().port();
        // Stays empty while Serve is running. The spawned coroutine refers to this variable, the
        // acceptor and the server in this frame, so the test must wait for it to be filled before
        // it returns.
        std::optional<Result<void>> served;
        asio::co_spawn(
            ex, [&]() -> awaitable<void> { served = co_await server->Serve(acceptor); },
            asio::detached);
        auto client = co_await net::Dial("127.0.0.1", port);
        EXPECT_TRUE(client);
        beast::flat_buffer buf;
        for (int i = 0; i < 3; ++i) {
          co_await Send(*client, "GET /n/5 HTTP/1.1\r\nHost: a\r\n\r\n");
          auto r = co_await ReadResponse(*client, buf);
          EXPECT_EQ(r.body(), "xxxxx");
        }
        server->Close();
        // Close reaches beyond the acceptor: the client's idle, kept-alive connection ends too.
        EXPECT_EQ(co_await ReadToEnd(*client), "");
        while (!served) co_await sleepFor(std::chrono::milliseconds(5));
        // Serve reports an error once the server is closed, not success.
        EXPECT_FALSE(*served);
      },
      2);
}

TEST(HttpServer, InMemoryListenerHandsStreamsOver) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = sampleServer();
    Listener listener(ex);
    asio::co_spawn(ex, server->Serve(listener), asio::detached);
    for (int i = 0; i < 2; ++i) {
      net::Pipe pipe(ex);
      // Hands over the server's end of a fresh pipe, in the place of a socket accepted from the
      // network. The client keeps the other end.
      EXPECT_TRUE(co_await listener.AcceptClient(pipe.second));
      co_await Send(pipe.first, "GET /n/3 HTTP/1.1\r\nHost: a\r\n\r\n");
      beast::flat_buffer buf;
      EXPECT_EQ((co_await ReadResponse(pipe.first, buf)).body(), "xxx");
    }
    // Closing the server closes its listener: a feeder is told at once.
    server->Close();
    net::Pipe late(ex);
    auto handed = co_await listener.AcceptClient(late.second);
    EXPECT_FALSE(handed);
  });
}

const quelt::testing::TestCert& cert() {
  // Made on the first call and kept until the program ends, so the TLS tests share one certificate
  // and the returned reference stays valid.
  static const auto c = quelt::testing::MakeTestCert("site.example");
  return c;
}

TEST(HttpServer, TlsPicksContextBySniAndRefusesPlainHttp) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    std::string seenName, seenAlpn;
    auto server = NewServer([&](ResponseWriter& w, Request& r) -> awaitable<void> {
      // "none" marks a request that came without TLS details, so a missing value fails the checks
      // below without being dereferenced.
      seenName = r.tls ? r.tls->serverName : "none";
      seenAlpn = r.tls ? r.tls->negotiatedProtocol : "none";
      co_await w.Write("secure");
    });
    auto serverCtx = HttpsServerContext(cert().certPem, cert().keyPem);
    EXPECT_TRUE(serverCtx);
    std::vector<std::string> offered;
    // Chooses the context from the client's first message, before any certificate is sent. It also
    // notes the protocols offered, and an error returned here ends the handshake.
    TlsContextFor pick = [&](const ClientHelloInfo& hello) -> Result<net::TlsContext> {
      offered = hello.alpnProtocols;
      if (hello.serverName != "site.example") return Error("unknown name");
      return *serverCtx;
    };

    net::Pipe pipe(ex);
    // The server's half must already be running when the client starts its handshake, because each
    // side waits for messages from the other.
    asio::co_spawn(ex, server->ServeTlsConn(pipe.second, pick), asio::detached);
    auto clientCtx = net::ClientTlsContext({"h2", "http/1.1"});
    // No public authority vouches for the test certificate, so the client is given it as an
    // authority of its own.
    clientCtx->add_certificate_authority(asio::buffer(cert().certPem));
    auto tls = co_await net::TlsClient(pipe.first, clientCtx, "site.example");
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().text());
    // The ASSERT macros of GoogleTest contain a plain return, which a coroutine does not allow, so
    // the test leaves by hand before it uses a stream it does not have.
    if (!tls) co_return;
    // The client puts h2 first, but the server settles on http/1.1.
    EXPECT_EQ(net::NegotiatedAlpn(*tls), "http/1.1");
    co_await Send(*tls, "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n");
    beast::flat_buffer buf;
    EXPECT_EQ((co_await ReadResponse(*tls, buf)).body(), "secure");
    EXPECT_EQ(seenName, "site.example");
    EXPECT_EQ(seenAlpn, "http/1.1");
    EXPECT_EQ(offered, (std::vector<std::string>{"h2", "http/1.1"}));
    // The server's end comes with a close_notify: the client reads a clean end, not a truncation.
    co_await Send(*tls, "GET / HTTP/1.1\r\nHost: site.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ((co_await ReadResponse(*tls, buf)).body(), "secure");
    char byte;
    // The tuple token returns the error as a value instead of throwing it. Without a close_notify,
    // Asio's TLS stream would report a truncated stream here and not eof.
    auto [end, n] = co_await tls->async_read_some(asio::buffer(&byte, 1), tuple);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    tls->close();

    // A name the callback refuses ends the handshake.
    net::Pipe other(ex);
    asio::co_spawn(ex, server->ServeTlsConn(other.second, pick), asio::detached);
    auto refused = co_await net::TlsClient(other.first, clientCtx, "other.example");
    EXPECT_FALSE(refused);

    // Plain HTTP on the TLS port.
    net::Pipe plain(ex);
    asio::co_spawn(ex, server->ServeTlsConn(plain.second, pick), asio::detached);
    co_await Send(plain.first, "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n");
    // The answer goes out as plain text, since there is no TLS session to carry it and this client
    // could not read one.
    EXPECT_EQ(co_await ReadToEnd(plain.first),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  });
}

// A handler that takes a TLS connection over keeps it after it returns (data connections and
// WebSocket pass-through live on), and its peer sees the bytes written afterwards.
awaitable<void> writeLater(net::Stream stream, std::string text) {
  // Goes through the executor's queue once, so that the handler can return before anything is
  // written. Stream and text are taken by value because this coroutine outlives the frame that
  // started it.
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  co_await Send(stream, text);
  stream.close();
}

TEST(HttpServer, HijackedTlsConnectionOutlivesTheHandler) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = NewServer([](ResponseWriter& w, Request&) -> awaitable<void> {
      auto h = w.Hijack();
      EXPECT_TRUE(h);
      // The copy of the stream passed on is what keeps the connection usable after h and the
      // handler are gone.
      if (h)
        asio::co_spawn(h->stream.get_executor(), writeLater(h->stream, "later"), asio::detached);
      co_return;
    });
    auto serverCtx = HttpsServerContext(cert().certPem, cert().keyPem);
    TlsContextFor pick = [&](const ClientHelloInfo&) -> Result<net::TlsContext> {
      return *serverCtx;
    };
    net::Pipe pipe(ex);
    asio::co_spawn(ex, server->ServeTlsConn(pipe.second, pick), asio::detached);
    auto clientCtx = net::ClientTlsContext({"http/1.1"});
    clientCtx->add_certificate_authority(asio::buffer(cert().certPem));
    auto tls = co_await net::TlsClient(pipe.first, clientCtx, "site.example");
    EXPECT_TRUE(tls);
    if (!tls) co_return;
    co_await Send(*tls, "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n");
    // The text arrives whole and with no HTTP head before it. The read ends when writeLater closes
    // the stream, not when the handler returns.
    EXPECT_EQ(co_await ReadToEnd(*tls), "later");
  });
}

}  // namespace
}  // namespace quelt::platform::http
