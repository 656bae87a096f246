// A server-side tunnel (the registry's own pool) and a client pool joined by data connections,
// in-process: bulk throughput of one flow and of 100 flows, over in-memory pipes and over TLS on
// loopback, and memory per idle flow with 10,000 flows open. Data runs server -> client, the
// direction of inbound traffic; the client's local ends are counting sinks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "../tests/support/test_certs.h"
#include "platform/net/pending_io.h"
#include "platform/net/pipe.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "tunnel/conn_pool.h"
#include "tunnel/mux.h"
#include "tunnel/relay_conn.h"

namespace asio = boost::asio;
using namespace quelt;
using namespace quelt::tunnel;
using platform::net::Pipe;
using platform::net::Stream;

namespace {

std::atomic<std::uint64_t> received{0};

// A local end that takes every byte at once and counts it; reads wait for its close.
class Sink final : public platform::net::StreamImpl {
 public:
  explicit Sink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() const override { return ex_; }
  void asyncReadSome(const platform::net::MutableBuffers&, platform::net::IoHandler h) override {
    std::lock_guard lock(mutex_);
    if (closed_) return platform::net::PostCompletion(std::move(h), ex_, asio::error::eof, 0);
    read_.park(std::move(h), ex_);
  }
  void asyncWriteSome(const platform::net::ConstBuffers& b, platform::net::IoHandler h) override {
    received += b.totalSize();
    platform::net::PostCompletion(std::move(h), ex_, {}, b.totalSize());
  }
  void close() override {
    std::lock_guard lock(mutex_);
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

class SinkResolver : public Resolver {
 public:
  asio::awaitable<Result<void>> Resolve(std::uint64_t, std::shared_ptr<Conn> conn) override {
    auto sink = Stream::make<Sink>(asio::make_strand(co_await asio::this_coro::executor));
    conn->SetClient(sink);
    asio::co_spawn(co_await asio::this_coro::executor, RelayConn(sink, Stream(conn)),
                   asio::detached);
    co_return ok();
  }
};

struct Rig {
  explicit Rig(bool tls, int dataConns = 4) {
    work.emplace(ioc.get_executor());
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
    client = NewConnPool(std::make_shared<SinkResolver>());
    server = mux.New(UID(), UID(), "bench", nullptr);
    flow = Flow{.UID = {}, .Proto = 0, .Protocol = "tcp", .DestHost = "bench", .SrcPort = 80};
    mux.Register(flow, server);
    for (int i = 0; i < dataConns; ++i) {
      auto [c, s] = tls ? tlsPair() : pipePair();
      run(join(client, server, c, s));
    }
  }
  ~Rig() {
    (void)mux.Release(server);
    client->Release();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(ioc, std::move(task), asio::use_future).get();
  }

  static asio::awaitable<void> join(std::shared_ptr<ConnPool> client,
                                    std::shared_ptr<Tunnel> server, Stream c, Stream s) {
    co_await client->Pool(c, true);
    co_await server->Pool(s, true);
  }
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

  std::pair<Stream, Stream> pipePair() {
    Pipe p(asio::make_strand(ioc), 256 * 1024);
    return {p.first, p.second};
  }

  std::pair<Stream, Stream> tlsPair() {
    static const auto cert = quelt::testing::MakeTestCert();
    auto serverCtx = platform::net::ServerTlsContext(cert.certPem, cert.keyPem).value();
    auto clientCtx = platform::net::ClientTlsContext({});
    clientCtx->add_certificate_authority(asio::buffer(cert.certPem));
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    auto accepted = asio::co_spawn(ioc, acceptTls(&acceptor, asio::make_strand(ioc), serverCtx),
                                   asio::use_future);
    auto connected =
        asio::co_spawn(ioc, connectTls(asio::make_strand(ioc), port, clientCtx), asio::use_future);
    return {connected.get(), accepted.get()};
  }

  // Opens `n` flows from the server side; returns the outside ends that feed them.
  std::vector<Stream> openFlows(int n) {
    std::vector<Stream> outsides;
    for (int i = 0; i < n; ++i) {
      Pipe outside(asio::make_strand(ioc), 64 * 1024);
      (void)mux.Relay(flow.ID(), outside.second);
      outsides.push_back(outside.first);
    }
    return outsides;
  }

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<ConnPool> client;
  Mux mux;
  std::shared_ptr<Tunnel> server;
  Flow flow;
};

asio::awaitable<void> writeFor(Stream o, const std::vector<char>* chunk, std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += chunk->size())
    co_await asio::async_write(o, asio::buffer(*chunk), asio::use_awaitable);
}

void bulk(benchmark::State& state, bool tls, int flows) {
  Rig rig(tls);
  auto outsides = rig.openFlows(flows);
  constexpr std::size_t kPerFlow = 64 << 20;
  const std::size_t perFlow = kPerFlow / static_cast<std::size_t>(flows);
  std::vector<char> chunk(64 * 1024, 'b');
  for (auto _ : state) {
    auto start = received.load();
    std::vector<std::future<void>> writers;
    for (auto& o : outsides) {
      writers.push_back(
          asio::co_spawn(o.get_executor(), writeFor(o, &chunk, perFlow), asio::use_future));
    }
    for (auto& w : writers) w.get();
    const auto target = start + perFlow * static_cast<std::size_t>(flows);
    while (received.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * perFlow * static_cast<std::size_t>(flows)));
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void idleFlows(benchmark::State& state) {
  constexpr int kFlows = 10'000;
  for (auto _ : state) {
    Rig rig(false);
    auto before = residentBytes();
    auto outsides = rig.openFlows(kFlows);
    for (int i = 0; i < 2000 && rig.client->flowCount() < static_cast<std::size_t>(kFlows); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto after = residentBytes();
    state.counters["flows_open"] = static_cast<double>(rig.client->flowCount());
    state.counters["errors"] = kFlows - static_cast<double>(rig.client->flowCount());
    // Both sides of every flow live in this process: the figure covers client and server.
    state.counters["bytes_per_flow_both_sides"] = static_cast<double>(after - before) / kFlows;
  }
}

}  // namespace

BENCHMARK_CAPTURE(bulk, pipe_1_flow, false, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bulk, pipe_100_flows, false, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bulk, tls_1_flow, true, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bulk, tls_100_flows, true, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(idleFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
