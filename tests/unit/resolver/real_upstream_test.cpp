// HTTP rules end to end against real upstream programs: requests enter a server-side pool, cross
// a data connection into the root resolver and leave through the rule's reverse proxy to nginx,
// a WebSocket echo server, a streaming Python server, or (passed through unopened) a TLS server.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "rig.h"
#include "support/child_process.h"
#include "support/test_ca.h"

// Beast closes a WebSocket by tearing its next layer down; for our streams that is: read what
// the peer still sends until it closes, then close.
namespace quelt::platform::net {
// The stream is taken by value, so it lives in the coroutine's frame and does not depend on the
// caller's reference. Any read error ends the loop, the peer's orderly close included.
inline boost::asio::awaitable<void> drainAndClose(Stream s) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
  }
  s.close();
}
// Beast finds this function and async_teardown by argument-dependent lookup, so both must stay in
// the namespace of Stream. This one closes at once, without draining.
inline void beast_close_socket(Stream& s) {
  s.close();
}
// The role is ignored: client and server side drain in the same way.
template <class Handler>
void async_teardown(boost::beast::role_type, Stream& s, Handler&& handler) {
  // The handler is told of success however the drain ended, since a read error is the expected end
  // here and must not turn a finished close into a failed one.
  boost::asio::co_spawn(s.get_executor(), drainAndClose(s),
                        [h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                          // The handler may be move-only and is called once, hence the mutable
                          // lambda and the move.
                          std::move(h)(boost::system::error_code{});
                        });
}
}  // namespace quelt::platform::net

namespace quelt::resolver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using quelt::testing::ChildProcess;
using quelt::testing::FreeLoopbackPort;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;

// The echo script also needs the websockets package installed for this interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Echoes every WebSocket message back as it came (text or binary).
constexpr const char* kWebSocketEcho = R"py(
import asyncio, sys, websockets
async def echo(ws):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_size=None):
        await asyncio.Future()
asyncio.run(main())
)py";

// POST /hash answers "<length> <sha256>" of the body it read; GET /blob sends argv[2] MiB with
// their SHA-256 in X-Body-Sha256; GET /events sends one event and holds the rest of the
// response until GET /release.
constexpr const char* kStreamingUpstream = R"py(
import hashlib, http.server, os, sys, threading
BLOCK = os.urandom(1 << 20)
COUNT = int(sys.argv[2])
digest = hashlib.sha256()
for _ in range(COUNT):
    digest.update(BLOCK)
DIGEST = digest.hexdigest()
released = threading.Event()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        h, n = hashlib.sha256(), 0
        while left > 0:
            data = self.rfile.read(min(left, 1 << 16))
            if not data:
                break
            h.update(data)
            n += len(data)
            left -= len(data)
        self.reply(b"%d %s" % (n, h.hexdigest().encode()))
    def do_GET(self):
        if self.path == "/blob":
            self.send_response(200)
            self.send_header("Content-Length", str(COUNT << 20))
            self.send_header("X-Body-Sha256", DIGEST)
            self.end_headers()
            for _ in range(COUNT):
                self.wfile.write(BLOCK)
        elif self.path == "/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b"data: one\n\n")
            released.wait(15)
            self.chunk(b"data: two\n\n")
            self.chunk(b"")
        elif self.path == "/release":
            released.set()
            self.reply(b"released")

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)py";

// Destination and Port alone are enough to give the rule's chain its reverse-proxy step; no
// UpstreamURL is needed.
HttpRule proxyRule(std::string domain, int port) {
  auto rule = RuleFor(std::move(domain));
  rule->Destination = "127.0.0.1";
  rule->Port = port;
  return rule;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Only the low byte
// of each generated number is kept.
std::string randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A running SHA-256, so that a body can be hashed block by block without being held whole. hex()
// finishes the context: call it once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first, in lower case: the byte 0xaf becomes "af". Python's hexdigest writes the
      // same form, and the tests compare the two as text.
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Resident memory now, in KiB.
long rssKb() {
  std::ifstream in("/proc/self/status");
  // For a line like "VmRSS:   12345 kB", substr(6) cuts the label, and stol skips the blanks and
  // stops before the unit, giving 12345.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  // Reached when the file cannot be read or has no such line.
  return 0;
}

// The header fields of a response that an end-to-end proxy must keep, one "name: value" line
// each, in order (the date and the connection's own fields are left out).
std::string endToEndFields(const Response& r) {
  std::string out;
  for (const auto& f : r) {
    std::string name(f.name_string());
    // Header names are case-insensitive, so a proxy may spell them differently; values and order
    // must still match exactly.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "date" || name == "connection" || name == "keep-alive") continue;
    out += name + ": " + std::string(f.value()) + "\n";
  }
  return out;
}

// Starts the upstream programs these tests talk to. The peers listen on loopback, and their files
// and logs stay below the test's own directory.
class RealUpstreamTest : public ResolverTest {
 protected:
  // A peer program whose output goes to <name>.log; fails the test when it does not accept on
  // `port` in time.
  std::unique_ptr<ChildProcess> startPeer(const std::string& name, std::vector<std::string> argv,
                                          int port) {
    auto child = std::make_unique<ChildProcess>(std::move(argv), dir_ / (name + ".log"));
    // A failed start is recorded but does not stop the test; the peer's output goes into the
    // message to show why.
    EXPECT_TRUE(child->waitAccepting(port)) << name << ": " << child->output();
    return child;
  }

  // nginx unprivileged in the foreground, everything under `root`, serving `root`/www.
  std::unique_ptr<ChildProcess> startNginx(const fs::path& root, int port) {
    // The temp paths are all moved below the root because the built-in ones may not be writable
    // without privileges. The fields of log_format, from the connection number to the forwarded
    // protocol, are an interface: the test that reads access.log matches on their order.
    auto d = root.string();
    quelt::testing::WriteAll(
        root / "nginx.conf",
        "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
            "  types { text/html html; application/octet-stream bin; }\n"
            "  log_format seen '$connection $uri $request_method $http_host "
            "$http_x_forwarded_for $http_x_forwarded_proto';\n"
            "  access_log " +
            d + "/access.log seen;\n  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " +
            d + "/tmp;\n  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d +
            "/tmp;\n  scgi_temp_path " + d + "/tmp;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(port) + ";\n    root " + d + "/www;\n  }\n}\n");
    // The -e option matters although the config names the same error log: nginx opens a log before
    // it has read the config, and would otherwise try its built-in path.
    return startPeer("nginx", {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                     port);
  }
};

// Asks the upstream without the tunnel, to get the answer that the proxied one is compared with.
// Every call dials a new connection; a failed dial gives no response.
awaitable<std::optional<Response>> fetchDirect(int port, std::string target) {
  auto s = co_await platform::net::Dial("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!s) co_return std::nullopt;
  co_return co_await Get(*s, "site.test", target);
}

TEST_F(RealUpstreamTest, NginxAnswersByteExactOverOneKeptAliveFlow) {
  auto root = dir_ / "nginx";
  fs::create_directories(root / "www");
  fs::create_directories(root / "tmp");
  std::map<std::string, std::string> files = {
      {"/page.html", "<html><body>served by nginx</body></html>\n"},
      {"/blob.bin", randomBytes(300'000, 1)},
  };
  // The keys are request targets; substr(1) drops the slash, since joining an absolute path would
  // replace the www folder instead of extending it.
  for (const auto& [path, content] : files)
    quelt::testing::WriteAll(root / "www" / path.substr(1), content);
  int port = FreeLoopbackPort();
  auto nginx = startNginx(root, port);

  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->AcceptHttp(proxyRule("site.test", port)));
    auto conn = edge.open(TcpFlow("site.test", 80));
    // One buffer serves all responses of the connection, because a read may take in bytes that
    // belong to the next one.
    beast::flat_buffer buf;
    // The 404 sits in the middle to show that an error answer leaves the connection usable for the
    // blob after it.
    const std::vector<std::string> targets = {"/page.html", "/blob.bin", "/missing", "/blob.bin"};
    for (const auto& target : targets) {
      auto direct = co_await fetchDirect(port, target);
      co_await Send(conn, "GET " + target + " HTTP/1.1\r\nHost: site.test\r\n\r\n");
      auto proxied = co_await ReadResponse(conn, buf);
      EXPECT_TRUE(direct && proxied) << target;
      // Both answers are dereferenced below, and EXPECT does not stop the test.
      if (!direct || !proxied) co_return;
      EXPECT_EQ(proxied->result_int(), direct->result_int()) << target;
      EXPECT_EQ(proxied->body(), direct->body()) << target;
      EXPECT_EQ(endToEndFields(*proxied), endToEndFields(*direct)) << target;
      EXPECT_TRUE(proxied->keep_alive()) << target;
      if (files.count(target)) {
        EXPECT_EQ(proxied->body(), files[target]) << target;
      }
    }
  });

  // nginx saw the rule's Host, the internet client in X-Forwarded-For and the protocol, and all
  // proxied requests came over one kept-alive upstream connection.
  std::set<std::string> connections;
  std::size_t proxied = 0;
  std::istringstream log(quelt::testing::ReadAll(root / "access.log"));
  for (std::string line; std::getline(log, line);) {
    // Keeps the proxied requests only: each target is also fetched directly, and counting those
    // lines would give 8 in place of 4.
    if (!line.ends_with(" GET site.test 127.0.0.7 http")) continue;
    ++proxied;
    // The text before the first space is nginx's connection number, so the size of the set is the
    // number of upstream connections used.
    connections.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(proxied, 4u) << quelt::testing::ReadAll(root / "access.log");
  EXPECT_EQ(connections.size(), 1u) << quelt::testing::ReadAll(root / "access.log");
}

TEST_F(RealUpstreamTest, WebSocketMessagesAndCloseCrossTheTunnel) {
  int port = FreeLoopbackPort();
  auto echo = startPeer("websocket", {kPython, "-c", kWebSocketEcho, std::to_string(port)}, port);

  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->AcceptHttp(proxyRule("site.test", port)));
    // The WebSocket runs over the tunnel flow itself; its close goes through the teardown
    // functions defined above for Stream.
    websocket::stream<Stream> ws(edge.open(TcpFlow("site.test", 80)));
    websocket::response_type answer;
    // With use_awaitable a refused handshake throws, so what follows runs on an upgraded
    // connection only.
    co_await ws.async_handshake(answer, "site.test", "/echo", use_awaitable);
    EXPECT_EQ(answer.result_int(), 101);

    struct Message {
      bool text;
      std::string bytes;
    };
    // The second message gives its length, as the NUL at its start would otherwise end the string.
    // In the last one the literal is split because a hex escape swallows every hex digit behind
    // it: the final e would join \x9f. Its bytes are valid UTF-8, which a text message must be.
    const std::vector<Message> messages = {
        {true, "hello through the tunnel"},
        {false, std::string("\0\x01\xff\r\n", 5)},
        {false, randomBytes(200'000, 2)},  // many frames of the tunnel, several pipe buffers
        {true,
         "gr\xc3\xbc\xc3\x9f"
         "e"},
    };
    for (const auto& m : messages) {
      // The setting lasts until it is changed, so it is set anew for each message.
      ws.text(m.text);
      co_await ws.async_write(asio::buffer(m.bytes), use_awaitable);
      // async_read appends to its buffer; a new one per round keeps the previous echo out of the
      // comparison.
      beast::flat_buffer in;
      co_await ws.async_read(in, use_awaitable);
      EXPECT_EQ(ws.got_text(), m.text);
      EXPECT_EQ(beast::buffers_to_string(in.data()), m.bytes);
    }
    // The server answers the close with the same code, then the tunnel ends the connection.
    co_await ws.async_close(websocket::close_code::normal, use_awaitable);
    EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
    EXPECT_FALSE(ws.is_open());
  });
}

awaitable<void> upload(Stream s, std::shared_ptr<std::string> sent,
                       std::shared_ptr<std::string> answer) {
  // 100 blocks of 1 MiB, that is 100 << 20 = 104857600 bytes, announced as Content-Length before
  // the first block is sent.
  static constexpr std::size_t kBlocks = 100;
  auto block = randomBytes(1 << 20, 3);
  co_await Send(s, "POST /hash HTTP/1.1\r\nHost: site.test\r\nContent-Length: " +
                       std::to_string(kBlocks << 20) + "\r\n\r\n");
  Sha256 hash;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    // The index stays below 100, so it fits the single byte it is written to and no two blocks are
    // equal.
    block[0] = static_cast<char>(i);  // every block differs, so order and loss both show
    hash.update(block.data(), block.size());
    // Each write is awaited before the block is changed again: the buffer only refers to it, and a
    // slow upstream thereby holds back the sender.
    co_await asio::async_write(s, asio::buffer(block), use_awaitable);
  }
  *sent = std::to_string(kBlocks << 20) + " " + hash.hex();
  beast::flat_buffer buf;
  auto r = co_await ReadResponse(s, buf);
  // Without a response the answer stays empty, and the caller's comparison with the sent length
  // and hash fails.
  if (r) *answer = r->body();
}

awaitable<void> download(Stream s, std::shared_ptr<std::string> announced,
                         std::shared_ptr<std::string> got, std::shared_ptr<long> peakRss) {
  co_await Send(s, "GET /blob HTTP/1.1\r\nHost: site.test\r\n\r\n");
  // buffer_body decodes into memory supplied by the caller, so the client adds no 100 MiB string
  // of its own to the memory being measured.
  beast::http::response_parser<beast::http::buffer_body> p;
  // Beast limits the size of a response body by default, and this one is far above that limit.
  p.body_limit(boost::none);
  beast::flat_buffer buf;
  auto [hec, hn] = co_await beast::http::async_read_header(s, buf, p, tuple);
  // Leaves both texts empty, which the caller's check notices because it expects the length in
  // front of the hash.
  if (hec) co_return;
  *announced = std::string(p.get()["X-Body-Sha256"]);
  Sha256 hash;
  std::vector<char> body(64 * 1024);
  std::size_t received = 0;
  for (int i = 0; !p.is_done(); ++i) {
    // Set again before every read: the parser advances the pointer and lowers the size to the room
    // still left.
    p.get().body().data = body.data();
    p.get().body().size = body.size();
    auto [ec, n] = co_await beast::http::async_read_some(s, buf, p, tuple);
    // The body bytes of this round are the capacity minus the room left: with 15536 of 65536 left,
    // 50000 arrived. The count n is not used for this, as it covers what the parser consumed, not
    // what it stored.
    std::size_t n2 = body.size() - p.get().body().size;
    hash.update(body.data(), n2);
    received += n2;
    // Reading /proc is slow next to a socket read, so only the first and then every 64th round
    // takes a sample.
    if (i % 64 == 0) *peakRss = std::max(*peakRss, rssKb());
    // need_buffer only says that the supplied memory is full. Any other error ends the loop, and
    // the short length then fails the comparison.
    if (ec && ec != beast::http::error::need_buffer) break;
  }
  *got = std::to_string(received) + " " + hash.hex();
}

TEST_F(RealUpstreamTest, HundredMegabytesBothWaysThroughThePoolInBoundedMemory) {
  int port = FreeLoopbackPort();
  auto upstream =
      startPeer("upstream", {kPython, "-c", kStreamingUpstream, std::to_string(port), "100"}, port);

  RunAsync(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        Edge edge(ex);
        co_await edge.start();
        EXPECT_TRUE(edge.root->AcceptHttp(proxyRule("site.test", port)));
        auto sent = std::make_shared<std::string>(), answer = std::make_shared<std::string>();
        auto announced = std::make_shared<std::string>(), got = std::make_shared<std::string>();
        auto peak = std::make_shared<long>(0);
        // Taken once the edge is up, so that the memory for setting it up is not counted as
        // growth.
        long before = rssKb();
        // The && starts both transfers and waits for both, so they cross the pool at the same
        // time, each on a flow of its own.
        co_await (upload(edge.open(TcpFlow("site.test", 80)), sent, answer) &&
                  download(edge.open(TcpFlow("site.test", 80)), announced, got, peak));
        EXPECT_EQ(*answer, *sent);
        EXPECT_EQ(*got, std::to_string(100u << 20) + " " + *announced);
        // 48 MiB is less than half of one body: holding either transfer whole anywhere in this
        // process would exceed it. The upstream is a separate process and does not count.
        EXPECT_LT(*peak - before, 48 * 1024) << "resident memory grew by KiB";
      },
      1, std::chrono::seconds(120));
}

TEST_F(RealUpstreamTest, ServerSentEventArrivesWhileTheUpstreamHoldsTheResponse) {
  int port = FreeLoopbackPort();
  // One MiB of blob data is enough here, since this test does not fetch it and the script hashes
  // it all before it listens.
  auto upstream =
      startPeer("upstream", {kPython, "-c", kStreamingUpstream, std::to_string(port), "1"}, port);

  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    EXPECT_TRUE(edge.root->AcceptHttp(proxyRule("site.test", port)));
    auto events = edge.open(TcpFlow("site.test", 80));
    co_await Send(events, "GET /events HTTP/1.1\r\nHost: site.test\r\n\r\n");
    beast::http::response_parser<beast::http::string_body> p;
    beast::flat_buffer buf;
    co_await beast::http::async_read_header(events, buf, p, use_awaitable);
    EXPECT_EQ(p.get()[beast::http::field::content_type], "text/event-stream");
    // A blank line ends an event, so the loop stops at the first complete one and does not wait
    // for the end of the response, which is still held back.
    while (!p.is_done() && p.get().body().find("\n\n") == std::string::npos) {
      auto [ec, n] = co_await beast::http::async_read_some(events, buf, p, tuple);
      if (ec) break;
    }
    EXPECT_EQ(p.get().body(), "data: one\n\n");
    // The response must still be unfinished; otherwise the event could have arrived together with
    // the rest.
    EXPECT_FALSE(p.is_done());

    // The release needs a second flow, as the first is still busy with its open response. The
    // upstream serves each connection on its own thread and can take it meanwhile.
    auto released = co_await Get(edge.open(TcpFlow("site.test", 80)), "site.test", "/release");
    EXPECT_TRUE(released && released->body() == "released");
    // The same parser and buffer carry on, so the body ends up holding both events.
    auto [ec, n] = co_await beast::http::async_read(events, buf, p, tuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.get().body(), "data: one\n\ndata: two\n\n");
  });
}

// Not a coroutine: GCC 12 mishandles the default argument of TlsClient inside one.
awaitable<Result<Stream>> VerifiedHandshake(Stream s, std::string name) {
  return platform::net::TlsClient(std::move(s), platform::net::ClientTlsContext(), std::move(name));
}

TEST_F(RealUpstreamTest, TlsPortReachesTheUpstreamsOwnHandshake) {
  const auto& ca = quelt::testing::SharedTestCa();
  int port = FreeLoopbackPort();
  auto server = startPeer(
      "s_server",
      {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
       "-cert", (ca.dir / "server.pem").string(), "-key", (ca.dir / "server.key").string()},
      port);

  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    Edge edge(ex);
    co_await edge.start();
    auto rule = RuleFor("origin.test");
    rule->Destination = "127.0.0.1";
    // Tls names the upstream's port: a flow to 443 of this rule ends at the server started above.
    rule->Tls = port;
    EXPECT_TRUE(edge.root->AcceptHttp(rule));
    // The certificate checked here is the upstream's: the client holds none for this rule.
    auto tls = co_await VerifiedHandshake(edge.open(TcpFlow("origin.test", 443)), "origin.test");
    // Reports the reason and leaves, because the stream is used below.
    if (!tls) {
      ADD_FAILURE() << tls.error().text();
      co_return;
    }
    co_await Send(*tls, "GET / HTTP/1.0\r\n\r\n");
    // The expected status line is 15 characters long. Reading it shows that data crosses the
    // encrypted connection in both directions, beyond the handshake.
    auto page = co_await ReadN(*tls, 15);
    EXPECT_EQ(page, "HTTP/1.0 200 ok");
  });
}

}  // namespace
}  // namespace quelt::resolver
