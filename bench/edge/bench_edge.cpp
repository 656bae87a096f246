// A minimal edge server for the end-to-end benchmark, built from the protocol package's own
// server side: the server API calls that `quelt start` makes (auth, relay/make, keepalive,
// logout, pool/connect) over TLS, and public TCP listeners whose connections become inbound
// flows of the session's pool. It trusts every key and answers every rule with success.
//
//   bench_edge --ca-out FILE [--pool N] --map PUBLIC=FLOWHOST:FLOWPORT ...
//
// Prints "api PORT" and one "map PORT PUBLIC" line per listener once it serves (PUBLIC is the
// requested public port, 0 for any; PORT is the one bound), then runs until killed. GET
// /api/v1.0/bench/frames answers what crossed the data connections so far, per direction: bytes,
// frames, Data frames with payload and their payload bytes.
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../../tests/support/test_certs.h"
#include "platform/http/body.h"
#include "platform/http/prefixed_stream.h"
#include "platform/http/server.h"
#include "platform/net/tcp_stream.h"
#include "platform/shards.h"
#include "tunnel/flow.h"
#include "tunnel/frame.h"
#include "tunnel/mux.h"
#include "tunnel/resolver.h"
#include "tunnel/uid.h"

namespace asio = boost::asio;
using namespace quelt;
using nlohmann::json;
using platform::net::Stream;

namespace {

// What crossed the data connections in one direction, counted frame by frame from the bytes.
struct FrameTally {
  // Atomic because data connections on different shards add to the same tally. The four counters
  // are loaded one after another, so an answer taken during traffic may show bytes whose frame is
  // not counted yet.
  std::atomic<std::uint64_t> bytes{0}, frames{0}, dataFrames{0}, payload{0};

  json describe() const {
    return {{"bytes", bytes.load()},
            {"frames", frames.load()},
            {"dataFrames", dataFrames.load()},
            {"payload", payload.load()}};
  }
};
// Shared by all data connections of the process and never reset, so the traffic of one interval is
// the difference between two answers.
FrameTally fromClient, toClient;

// Follows frame boundaries in one direction of a byte stream (whole 4096-byte frames).
class FrameScan {
 public:
  explicit FrameScan(FrameTally& tally) : tally_(tally) {}

  // Chunks may cut a frame anywhere, and pos_ carries the place over to the next call. With
  // 4096-byte frames, 5000 bytes complete one frame and leave pos_ at 904, and the next 3192 bytes
  // complete the second.
  void feed(const std::uint8_t* p, std::size_t n) {
    tally_.bytes += n;
    while (n > 0) {
      const std::size_t take = std::min(n, tunnel::frameSize - pos_);
      // Keeps only the header part of the chunk: at pos_ 20 a chunk of 100 bytes adds the 8 that
      // head_ still lacks, and payload is skipped without copying.
      if (pos_ < head_.size())
        std::memcpy(head_.data() + pos_, p, std::min(take, head_.size() - pos_));
      pos_ += take;
      p += take;
      n -= take;
      // A frame counts once its last byte has passed, so a cut-off one at the end shows in bytes
      // but not in frames.
      if (pos_ < tunnel::frameSize) continue;
      pos_ = 0;
      ++tally_.frames;
      const unsigned option = head_[2] << 8 | head_[3];
      // Big-endian: 0, 0, 0x0F, 0xA0 gives 4000. The top byte is widened to unsigned first,
      // because shifting it by 24 as an int could reach the sign bit.
      const std::uint32_t dataLen =
          std::uint32_t{head_[24]} << 24 | head_[25] << 16 | head_[26] << 8 | head_[27];
      if (option == tunnel::Data && dataLen > 0) {
        ++tally_.dataFrames;
        tally_.payload += dataLen;
      }
    }
  }

 private:
  // The tally is shared, but head_ and pos_ belong to this scanner and have no lock, so it must be
  // fed in stream order by one operation at a time.
  FrameTally& tally_;
  std::array<std::uint8_t, 28> head_{};  // up to dataLen
  std::size_t pos_ = 0;
};

// A data connection whose bytes are counted as frames both ways.
class CountingStream final : public platform::net::StreamImpl,
                             public std::enable_shared_from_this<CountingStream> {
 public:
  explicit CountingStream(Stream next) : next_(std::move(next)) {}

  asio::any_io_executor executor() const override { return next_.get_executor(); }
  void asyncReadSome(const platform::net::MutableBuffers& buffers,
                     platform::net::IoHandler handler) override {
    next_.impl()->asyncReadSome(buffers,
                                counted(&CountingStream::in_, buffers, std::move(handler)));
  }
  // Counts on completion, when n says how much really went out. The rest of a short write is
  // counted when the caller writes it again.
  void asyncWriteSome(const platform::net::ConstBuffers& buffers,
                      platform::net::IoHandler handler) override {
    next_.impl()->asyncWriteSome(buffers,
                                 counted(&CountingStream::out_, buffers, std::move(handler)));
  }
  void close() override { next_.close(); }
  std::string localAddress() const override { return next_.localAddress(); }
  std::string remoteAddress() const override { return next_.remoteAddress(); }
  SSL* tlsHandle() const override { return next_.tlsHandle(); }
  void offloadBulkWrites(const asio::any_io_executor& helper, std::size_t threshold) override {
    next_.impl()->offloadBulkWrites(helper, threshold);
  }
  // The edge's bulk batches go out from its helper shard, as the client's do: each is counted
  // once it is out (there, as the next is asked for; the last one with the completion).
  void asyncWriteBatches(std::span<const std::uint8_t> first, const BatchSource& next,
                         platform::net::IoHandler handler) override {
    // Both members are set before the call below, because the wrapped stream reaches them through
    // countedNext_. Only a pointer to `next` is kept, so the caller's source must live until the
    // handler runs.
    batch_ = first;
    source_ = &next;
    next_.impl()->asyncWriteBatches(first, countedNext_,
                                    [self = shared_from_this(), h = std::move(handler)](
                                        platform::net::ErrorCode ec, std::size_t n) mutable {
                                      // Counts the batch that was never followed by another
                                      // request. The min keeps the scan inside the span, and if
                                      // the source ended with an empty batch there is nothing left
                                      // to count twice.
                                      self->out_.feed(self->batch_.data(),
                                                      std::min(n, self->batch_.size()));
                                      std::move(h)(ec, n);
                                    });
  }

 private:
  // The handler, after the bytes the operation moved are scanned by `scan`.
  template <class Buffers>
  platform::net::IoHandler counted(FrameScan CountingStream::*scanner, const Buffers& buffers,
                                   platform::net::IoHandler handler) {
    // Holding self keeps the scanners alive until the operation completes, even if the owner has
    // dropped the stream by then.
    return [self = shared_from_this(), scanner, buffers, h = std::move(handler)](
               platform::net::ErrorCode ec, std::size_t n) mutable {
      // Scanned before the handler runs, since the handler may reuse the buffers or start the next
      // operation on the same scanner.
      scan((*self).*scanner, buffers, n);
      std::move(h)(ec, n);
    };
  }

  // Walks the buffers in order until n bytes are used up: with buffers of 100 and 4000 bytes and n
  // at 1100, it feeds 100, then 1000.
  template <class Buffers>
  static void scan(FrameScan& s, const Buffers& buffers, std::size_t n) {
    for (const auto& b : buffers) {
      if (n == 0) break;
      const std::size_t k = std::min(n, b.size());
      s.feed(static_cast<const std::uint8_t*>(b.data()), k);
      n -= k;
    }
  }

  Stream next_;
  FrameScan in_{fromClient};
  FrameScan out_{toClient};
  std::span<const std::uint8_t> batch_;  // the batch being written
  const BatchSource* source_ = nullptr;
  // Feeds the finished batch before asking the source, as the answer overwrites batch_. It is a
  // member, not a temporary, so the reference given to the wrapped stream stays valid throughout
  // the operation.
  const BatchSource countedNext_ = [this] {
    out_.feed(batch_.data(), batch_.size());
    batch_ = (*source_)();
    return batch_;
  };
};

// One --map argument. The flow is what relay looks up by ID, so its host and port have to match a
// rule registered through relay/make.
struct Map {
  int publicPort = 0;
  tunnel::Flow flow;
};

// Holds one session at a time: auth replaces the tunnel, relay/make and pool/connect work on the
// current one, and the public listeners hand their connections to the same mux_.
class Edge : public platform::http::Handler {
 public:
  explicit Edge(int poolSize) : poolSize_(poolSize) {}

  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                  platform::http::Request& r) override {
    const std::string api = "/api/v1.0/";
    // "/api/v1.0/auth" becomes "auth". A path without the prefix stays whole and ends in the
    // general success answer.
    std::string name = r.path.rfind(api, 0) == 0 ? r.path.substr(api.size()) : r.path;
    // Handled before the body is read, because this call takes over the connection instead of
    // answering with JSON.
    if (name == "pool/connect") {
      co_await poolConnect(w, r);
      co_return;
    }
    if (name == "bench/frames") {
      w.Header().set("Content-Type", "application/json");
      json tally = {{"fromClient", fromClient.describe()}, {"toClient", toClient.describe()}};
      (void)co_await w.Write(tally.dump() + "\n");
      co_return;
    }
    auto body = co_await platform::http::ReadAll(*r.body, 1 << 20);
    // Parsing without exceptions: an unreadable, empty or malformed body yields a discarded value,
    // which is no object, so the rule loops below are skipped.
    json in = json::parse(body ? *body : std::string(), nullptr, false);
    json out = {{"status", true}, {"message", ""}, {"error", ""}};
    if (name == "auth") {
      std::string sid = std::to_string(++sessions_);
      {
        std::lock_guard lock(mutex_);
        // A second auth ends the earlier session. Release and replacement happen under the lock
        // that current() takes, so no caller sees the state between them.
        if (tunnel_) (void)mux_.Release(tunnel_);
        tunnel_ =
            mux_.New(tunnel::UID(), tunnel::UID(), sid, std::make_shared<tunnel::NullResolver>());
        tunnel_->SetAddrInfo(true);
      }
      w.Header().set("Set-Cookie", "hub_session=" + sid + "; Path=/; HttpOnly");
      // poolSize is the same limit that poolConnect enforces, so the client learns here how many
      // data connections will be accepted.
      out = {{"status", true},
             {"message", ""},
             {"poolSize", poolSize_},
             {"bandwidth", false},
             {"previous", nullptr}};
    } else if (name == "relay/make") {
      out["https"] = json::array();
      out["ports"] = json::array();
      out["portmaps"] = json::array();
      auto t = current();
      // The object check comes first because indexing a discarded value by key would throw. On an
      // object, a missing key is inserted as null, which is no array.
      if (in.is_object() && in["https"].is_array()) {
        for (auto& rule : in["https"]) {
          std::string domain = rule.value("domain", "");
          // One domain becomes two flows, so a rule for a.test can be reached by maps to a.test:80
          // and a.test:443.
          for (int port : {80, 443}) register_(t, domain, port);
          out["https"].push_back({{"http", rule},
                                  {"status", true},
                                  {"domainUnverified", false},
                                  {"planLimitation", false},
                                  {"message", ""}});
        }
      }
      if (in.is_object() && in["ports"].is_array()) {
        for (auto& rule : in["ports"]) {
          int port = rule.value("port", 0);
          // Port rules are registered with an empty host, so the rule for port 2222 is reached by
          // a map written as 0=:2222.
          register_(t, "", port);
          out["ports"].push_back({{"port", port}, {"status", true}, {"message", ""}});
        }
      }
    } else if (name == "logout") {
      // Once the pointer is reset, pool/connect is refused until the next auth. Without a session
      // the answer is still success.
      std::lock_guard lock(mutex_);
      if (tunnel_) (void)mux_.Release(tunnel_);
      tunnel_.reset();
    }
    w.Header().set("Content-Type", "application/json");
    (void)co_await w.Write(out.dump() + "\n");
  }

  // The outside connections of the public listeners.
  void relay(const tunnel::Flow& flow, Stream outside) {
    // If the flow is refused, nothing else will end this connection, so it is closed here and the
    // outside peer does not wait for an answer.
    if (auto r = mux_.Relay(flow.ID(), outside); !r) {
      std::cerr << "bench_edge: " << flow.TupleString() << ": " << r.error().text() << "\n";
      outside.close();
    }
  }

 private:
  // Returns a shared copy, so the tunnel stays alive for the caller even if a logout resets the
  // member meanwhile.
  std::shared_ptr<tunnel::Tunnel> current() {
    std::lock_guard lock(mutex_);
    return tunnel_;
  }

  void register_(const std::shared_ptr<tunnel::Tunnel>& t, const std::string& host, int port) {
    tunnel::Flow f{.UID = {}, .Proto = 0, .Protocol = "tcp", .DestHost = host, .SrcPort = port};
    mux_.Register(f, t);
  }

  asio::awaitable<void> poolConnect(platform::http::ResponseWriter& w, platform::http::Request&) {
    auto t = current();
    // With a pool size of 4, a connection that finds four already pooled gets the 403.
    if (!t || t->PoolSize() >= poolSize_) {
      std::cerr << "bench_edge: pool/connect refused (" << (t ? "pool is full" : "no session")
                << ")\n";
      w.WriteHeader(403);
      (void)co_await w.Write("pool is full\n");
      co_return;
    }
    // From here on the HTTP server no longer writes to this connection, so the response has to be
    // sent by hand.
    auto taken = w.Hijack();
    if (!taken) {
      std::cerr << "bench_edge: pool/connect: " << taken.error().text() << "\n";
      co_return;
    }
    // The zero length ends the response at the blank line, so the very next byte belongs to the
    // first frame.
    static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    Stream s = taken->stream;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(ok.data(), ok.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The counting wrapper goes on after the response is sent, so both scanners start at a frame
    // boundary. WithPrefix puts back what the server had already read past the request, which may
    // be the start of the first frame.
    co_await t->Pool(
        Stream::make<CountingStream>(platform::http::WithPrefix(std::move(taken->buffered), s)),
        true);
  }

  int poolSize_;
  std::atomic<int> sessions_{0};
  // Guards tunnel_. It is never held across a co_await, after which the coroutine could resume on
  // another thread.
  std::mutex mutex_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  tunnel::Mux mux_;
};

// The parameters are taken by value, so the coroutine keeps the listener, the edge and the flow
// alive after main's loop has moved on.
asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                 std::shared_ptr<Edge> edge, tunnel::Flow flow) {
  for (;;) {
    // The flow moves the connection onto the shard of the data connection it picks.
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    edge->relay(flow, platform::net::MakeTcpStream(std::move(sock)));
  }
}

asio::awaitable<void> serveApi(std::shared_ptr<platform::http::Server> server,
                               std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                               platform::net::TlsContext ctx) {
  // Every client gets the same context, whatever server name it asks for.
  co_await server->ServeTls(*acceptor, [ctx](const platform::http::ClientHelloInfo&) {
    return Result<platform::net::TlsContext>(ctx);
  });
}

int usage() {
  std::cerr << "usage: bench_edge --ca-out FILE [--pool N] --map PUBLIC=HOST:PORT ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string caOut;
  int pool = 4;
  std::vector<Map> maps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a lone last argument leads to the usage text.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--ca-out") {
      caOut = v;
    } else if (a == "--pool") {
      pool = std::stoi(v);
    } else if (a == "--map") {
      // Splits at the first '=' and the last ':', so a host may contain colons: 0=::1:80 gives
      // host ::1 and port 80. A colon found only before the '=' is rejected.
      auto eq = v.find('='), colon = v.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) return usage();
      maps.push_back({std::stoi(v.substr(0, eq)),
                      {.UID = {},
                       .Proto = 0,
                       .Protocol = "tcp",
                       .DestHost = v.substr(eq + 1, colon - eq - 1),
                       .SrcPort = std::stoi(v.substr(colon + 1))}});
    } else {
      return usage();
    }
  }
  if (caOut.empty()) return usage();

  auto cert = quelt::testing::MakeTestCert();
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // port is printed and a script may read it then.
  std::ofstream(caOut) << cert.certPem;
  auto ctx = platform::http::HttpsServerContext(cert.certPem, cert.keyPem);
  if (!ctx) {
    std::cerr << ctx.error().text() << "\n";
    return 1;
  }

  // The same shard model as the client: data connections and their flows spread over shards.
  platform::Shards shards(platform::DefaultShardCount());
  platform::InstallShards(&shards);
  auto& ioc = shards.at(0);
  auto edge = std::make_shared<Edge>(pool);
  platform::http::ServerOptions opts;
  opts.idleTimeout = {};
  auto server = platform::http::Server::New(edge, opts);
  // Port 0 lets the system choose a free port, which is why the bound one is printed.
  auto api = std::make_shared<asio::ip::tcp::acceptor>(
      ioc, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "api " << api->local_endpoint().port() << "\n";
  asio::co_spawn(ioc, serveApi(server, api, *ctx), asio::detached);
  for (auto& m : maps) {
    auto a = std::make_shared<asio::ip::tcp::acceptor>(ioc);
    asio::ip::tcp::endpoint ep{asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(m.publicPort)};
    a->open(ep.protocol());
    // Has to be set between open and bind. It lets a fixed public port be bound again while old
    // connections on it are still in TIME_WAIT.
    a->set_option(asio::socket_base::reuse_address(true));
    a->bind(ep);
    a->listen(4096);
    std::cout << "map " << a->local_endpoint().port() << " " << m.publicPort << "\n";
    asio::co_spawn(ioc, acceptLoop(a, edge, m.flow), asio::detached);
  }
  // Output to a pipe is buffered and _Exit does not flush it, so without this a script waiting for
  // the ports could wait forever.
  std::cout << std::flush;

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stopping the shards lets Run return below, so a signal ends the process with status 0.
  signals.async_wait([&](auto, int) { shards.Stop(); });
  shards.Run();
  // Skips destructors, so coroutines and connections still suspended on the shards are not torn
  // down one by one.
  std::_Exit(0);
}
