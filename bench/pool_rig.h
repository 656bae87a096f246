// The in-process rig of the engine benchmarks: a server-side tunnel (the registry's own pool)
// and a client pool joined by data connections over in-memory pipes or TLS on loopback, on
// shards as the engine runs them. Local ends are counting sinks and fed sources that never
// allocate, so what is measured is the engine.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../tests/support/test_certs.h"
#include "platform/net/pending_io.h"
#include "platform/net/pipe.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "platform/shards.h"
#include "tunnel/conn_pool.h"
#include "tunnel/mux.h"
#include "tunnel/relay_conn.h"

namespace quelt::bench {

namespace asio = boost::asio;
using namespace quelt::tunnel;
using platform::net::Pipe;
using platform::net::Stream;

// The sum over all sinks in the process, never reset: a benchmark notes the value, feeds n bytes
// and waits until it has grown by n.
inline std::atomic<std::uint64_t> received{0};

// A local end that takes every byte at once and counts it; reads wait for its close.
class Sink final : public platform::net::StreamImpl {
 public:
  explicit Sink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() const override { return ex_; }
  void asyncReadSome(const platform::net::MutableBuffers&, platform::net::IoHandler h) override {
    std::lock_guard lock(mutex_);
    if (closed_) return platform::net::PostCompletion(std::move(h), ex_, asio::error::eof, 0);
    // There is one slot for a waiting read, so a caller must not start a second one before the
    // first completes.
    read_.park(std::move(h), ex_);
  }
  void asyncWriteSome(const platform::net::ConstBuffers& b, platform::net::IoHandler h) override {
    // Added before the completion is handed over, so a writer that sees its write finish finds the
    // bytes already counted.
    received += b.totalSize();
    platform::net::PostCompletion(std::move(h), ex_, {}, b.totalSize());
  }
  void close() override {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the check in asyncReadSome, so no read can park after the close
    // and wait forever.
    closed_ = true;
    read_.complete(asio::error::eof, 0);
  }
  std::string localAddress() const override { return "sink"; }
  std::string remoteAddress() const override { return "sink"; }

 private:
  asio::any_io_executor ex_;
  std::mutex mutex_;
  bool closed_ = false;
  platform::net::PendingIo read_;
};

// A local end whose reads return bytes as fast as asked while it has been fed some; writes go
// nowhere.
class Source final : public platform::net::StreamImpl {
 public:
  explicit Source(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() const override { return ex_; }
  // Serves a parked read at once and saves the rest: 10000 bytes fed to a waiting 4096-byte read
  // complete it with 4096 and leave 5904 for later reads. Nothing is written into the buffers, as
  // only the counts matter.
  void feed(std::size_t n) {
    std::lock_guard lock(mutex_);
    budget_ += n;
    if (read_.active()) {
      std::size_t take = std::min(budget_, readSize_);
      budget_ -= take;
      read_.complete({}, take);
    }
  }
  void asyncReadSome(const platform::net::MutableBuffers& b, platform::net::IoHandler h) override {
    std::lock_guard lock(mutex_);
    // Checked before the budget, so bytes fed but not yet read are dropped at close.
    if (closed_) return platform::net::PostCompletion(std::move(h), ex_, asio::error::eof, 0);
    std::size_t take = std::min(budget_, b.totalSize());
    if (take == 0) {
      // feed() never sees the buffers, so it needs their size to know how much the parked read can
      // take.
      readSize_ = b.totalSize();
      return read_.park(std::move(h), ex_);
    }
    budget_ -= take;
    platform::net::PostCompletion(std::move(h), ex_, {}, take);
  }
  void asyncWriteSome(const platform::net::ConstBuffers& b, platform::net::IoHandler h) override {
    // Not added to received, unlike the writes of a Sink.
    platform::net::PostCompletion(std::move(h), ex_, {}, b.totalSize());
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    read_.complete(asio::error::eof, 0);
  }
  std::string localAddress() const override { return "source"; }
  std::string remoteAddress() const override { return "source"; }

 private:
  asio::any_io_executor ex_;
  std::mutex mutex_;
  bool closed_ = false;
  std::size_t budget_ = 0;
  std::size_t readSize_ = 0;
  platform::net::PendingIo read_;
};

// Gives each inbound flow a Sink, or with `sources` a Source (kept for the benchmark to feed).
class LocalEndResolver : public Resolver {
 public:
  asio::awaitable<Result<void>> Resolve(std::uint64_t, std::shared_ptr<Conn> conn) override {
    auto ex = co_await asio::this_coro::executor;
    Stream local;
    if (sources) {
      auto src = std::make_shared<Source>(ex);
      {
        std::lock_guard lock(mutex);
        // The lock is needed because the benchmark thread looks into made while shards add to it.
        made.push_back(src);
      }
      local = Stream(src);
    } else {
      local = Stream::make<Sink>(ex);
    }
    conn->SetClient(local);
    // Detached, so Resolve returns once the flow has its local end, not when the flow ends.
    asio::co_spawn(ex, RelayConn(local, Stream(conn)), asio::detached);
    co_return ok();
  }
  // Read without the lock, so it must be set before the first flow opens.
  bool sources = false;
  std::mutex mutex;
  std::vector<std::shared_ptr<Source>> made;
};

struct Rig {
  explicit Rig(bool tls, int dataConns = 4) : shards(4) {
    platform::InstallShards(&shards);
    // The shards must be running before the joins below, since run() blocks until a shard has
    // finished its task.
    runner.emplace([this] { shards.Run(); });
    resolver = std::make_shared<LocalEndResolver>();
    client = NewConnPool(resolver);
    // No resolver on this side: openFlows starts the flows here, and the client's resolver
    // supplies their local ends.
    server = mux.New(UID(), UID(), "bench", nullptr);
    flow = Flow{.UID = {}, .Proto = 0, .Protocol = "tcp", .DestHost = "bench", .SrcPort = 80};
    mux.Register(flow, server);
    for (int i = 0; i < dataConns; ++i) {
      auto [c, s] = tls ? tlsPair(i) : pipePair(i);
      run(join(client, server, c, s));
    }
  }
  ~Rig() {
    (void)mux.Release(server);
    client->Release();
    // Gives the shards time to run what the two releases set off before they are stopped. The
    // installed pointer is cleared only after the join, when no shard runs any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shards.Stop();
    runner->join();
    platform::InstallShards(nullptr);
  }

  // Blocks the calling thread and rethrows what the task throws. Called from shard 0 it would wait
  // for itself.
  void run(asio::awaitable<void> task) {
    asio::co_spawn(shards.executor(0), std::move(task), asio::use_future).get();
  }

  static asio::awaitable<void> join(std::shared_ptr<ConnPool> client,
                                    std::shared_ptr<Tunnel> server, Stream c, Stream s) {
    co_await client->Pool(c, true);
    co_await server->Pool(s, true);
  }
  // The acceptor is a plain pointer, which tlsPair keeps valid by waiting for the result. Passing
  // ex puts the accepted socket on the server's shard although the acceptor sits on shard 0.
  static asio::awaitable<Stream> acceptTls(asio::ip::tcp::acceptor* acceptor,
                                           asio::any_io_executor ex,
                                           platform::net::TlsContext ctx) {
    auto sock = co_await acceptor->async_accept(ex, asio::use_awaitable);
    co_return (co_await platform::net::TlsServer(std::move(sock), ctx)).value();
  }
  static asio::awaitable<Stream> connectTls(asio::any_io_executor ex, std::uint16_t port,
                                            platform::net::TlsContext ctx) {
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return (co_await platform::net::TlsClient(std::move(sock), ctx, "localhost")).value();
  }

  // Data connection i: the client's end on shard i, the server's on the next one (the two sides
  // are two processes in real life).
  asio::any_io_executor clientShard(int i) { return shards.executor(i % shards.size()); }
  // The modulo wraps around: with 4 shards, connection 3 has its client end on shard 3 and its
  // server end on shard 0.
  asio::any_io_executor serverShard(int i) { return shards.executor((i + 1) % shards.size()); }

  // Both ends of a pipe share the client's shard; only TLS pairs are split over two.
  std::pair<Stream, Stream> pipePair(int i) {
    Pipe p(clientShard(i), 256 * 1024);
    return {p.first, p.second};
  }

  std::pair<Stream, Stream> tlsPair(int i) {
    // Made once and reused by later connections and rigs, so key generation is not repeated.
    static const auto cert = quelt::testing::MakeTestCert();
    auto serverCtx = platform::net::ServerTlsContext(cert.certPem, cert.keyPem).value();
    auto clientCtx = platform::net::ClientTlsContext({});
    clientCtx->add_certificate_authority(asio::buffer(cert.certPem));
    asio::ip::tcp::acceptor acceptor(shards.at(0), {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // Both sides are started before either result is awaited, because each handshake needs the
    // other side to answer.
    auto accepted = asio::co_spawn(
        shards.executor(0), acceptTls(&acceptor, serverShard(i), serverCtx), asio::use_future);
    auto connected = asio::co_spawn(clientShard(i), connectTls(clientShard(i), port, clientCtx),
                                    asio::use_future);
    return {connected.get(), accepted.get()};
  }

  // Opens `n` flows from the server side with the outside ends given; returns them.
  std::vector<Stream> openFlows(int n, bool pipes = true) {
    std::vector<Stream> outsides;
    for (int i = 0; i < n; ++i) {
      auto ex = shards.Next();
      if (pipes) {
        Pipe outside(ex, 64 * 1024);
        (void)mux.Relay(flow.ID(), outside.second);
        outsides.push_back(outside.first);
      } else {
        // The outside end is the opposite of the client's local end, so each flow has one side
        // that produces bytes and one that counts them.
        Stream outside = resolver->sources ? Stream::make<Sink>(ex) : Stream::make<Source>(ex);
        (void)mux.Relay(flow.ID(), outside);
        outsides.push_back(outside);
      }
    }
    return outsides;
  }

  // Declared first and so destroyed last, after the members whose streams and tunnels may still
  // refer to its executors.
  platform::Shards shards;
  std::optional<std::thread> runner;
  std::shared_ptr<LocalEndResolver> resolver;
  std::shared_ptr<ConnPool> client;
  Mux mux;
  std::shared_ptr<Tunnel> server;
  Flow flow;
};

}  // namespace quelt::bench
