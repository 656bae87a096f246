// Many flows over several data connections between a server-side registry and a client pool,
// the data connections on several shards and the outside ends on others, with flows ended from
// both sides at once. Run under ThreadSanitizer too; the shard-ownership checks are live.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "harness.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "support/run_async.h"
#include "support/run_on_shards.h"
#include "support/test_certs.h"
#include "tunnel/conn_pool.h"
#include "tunnel/mux.h"
#include "tunnel/relay_conn.h"

namespace quelt::tunnel {
namespace {

using namespace testing;
using quelt::testing::RunOnShards;

// The client's local service: echoes every flow and, for odd flows, ends it itself once the
// whole message came back, racing the server side's own close.
class EchoResolver : public Resolver {
 public:
  explicit EchoResolver(std::size_t messageSize) : size_(messageSize) {}
  asio::awaitable<Result<void>> Resolve(std::uint64_t, std::shared_ptr<Conn> conn) override {
    auto ex = co_await asio::this_coro::executor;
    Pipe p(ex);
    conn->SetClient(p.first);
    bool closeFirst = (counter_++ % 2) == 1;
    asio::co_spawn(ex, RelayConn(p.first, Stream(conn)), asio::detached);
    asio::co_spawn(ex, echo(p.second, closeFirst), asio::detached);
    co_return ok();
  }

 private:
  awaitable<void> echo(Stream s, bool closeFirst) {
    std::array<char, 3000> buf;
    std::size_t seen = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (n) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
        if (wec) break;
        seen += n;
      }
      if (ec || (closeFirst && seen >= size_)) break;
    }
    s.close();
  }
  std::size_t size_;
  std::atomic<int> counter_{0};
};

const Flow kFlow{
    .UID = {}, .Proto = 0, .Protocol = "tcp", .DestHost = "example.com", .SrcPort = 80};

// The server side's session of one client, with `flow` routed to it.
std::shared_ptr<Tunnel> sessionFor(Mux& mux, const Flow& flow) {
  UID::Bytes u{};
  u[0] = 1;
  auto server = mux.New(UID(u), UID(u), "session", nullptr);
  mux.Register(flow, server);
  return server;
}

constexpr int kDataConns = 4;
constexpr int kFlows = 200;
constexpr std::size_t kMessage = 50'000;

awaitable<void> writeAll(Stream s, std::shared_ptr<const std::string> message) {
  co_await asio::async_write(s, asio::buffer(*message), tuple);
}

// Sends a message into one flow from the outside, expects it echoed back whole, then ends it.
awaitable<void> driveFlow(Stream s, int i, std::atomic<int>& done, std::atomic<int>& intact) {
  auto message = std::make_shared<std::string>(kMessage, '\0');
  for (std::size_t k = 0; k < kMessage; ++k)
    (*message)[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i)) & 0xFF);
  asio::co_spawn(co_await asio::this_coro::executor, writeAll(s, message), asio::detached);
  auto back = co_await ReadN(s, kMessage);
  if (back == *message) ++intact;
  s.close();  // even flows: the outside ends first; odd ones race the echo's own close
  ++done;
}

// Opens `count` flows from the outside, each driven by `drive(stream, i, done, intact)` on
// whichever shard comes next (mostly not the flow's own); all must end, and all come back whole.
template <class Drive>
awaitable<void> driveFlows(platform::Shards& shards, Mux& mux, int count, Drive drive) {
  std::atomic<int> done{0};
  std::atomic<int> intact{0};
  for (int i = 0; i < count; ++i) {
    auto ex = shards.Next();
    Pipe outside(ex);
    EXPECT_TRUE(mux.Relay(kFlow.ID(), outside.second));
    asio::co_spawn(ex, drive(outside.first, i, done, intact), asio::detached);
  }
  for (int t = 0; t < 3000 && done < count; ++t) co_await Sleep(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), count);
  EXPECT_EQ(intact.load(), count);
}

TEST(Stress, ManyFlowsOverSeveralDataConnectionsWithClosesFromBothSides) {
  RunOnShards(
      [](platform::Shards& shards) -> awaitable<void> {
        auto client = NewConnPool(std::make_shared<EchoResolver>(kMessage));
        Mux mux;
        auto server = sessionFor(mux, kFlow);
        for (int i = 0; i < kDataConns; ++i) {
          // Both pools' ends of data connection i live on shard i.
          Pipe p(shards.executor(i % shards.size()));
          co_await client->Pool(p.first, true);
          co_await server->Pool(p.second, true);
        }

        co_await driveFlows(shards, mux, kFlows, driveFlow);
        // Every flow's end reaches both tables.
        for (int t = 0; t < 500 && (client->flowCount() || server->pool()->flowCount()); ++t)
          co_await Sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(client->flowCount(), 0u);
        EXPECT_EQ(server->pool()->flowCount(), 0u);
        EXPECT_EQ(client->PoolSize(), kDataConns);
        (void)mux.Release(server);
        client->Release();
      },
      4, std::chrono::seconds(60));
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 29 + i / 4093);
  return s;
}

// The client's local service for bulk answers: reads a decimal byte count and a newline, answers
// that many bytes of a pattern, then ends the flow.
class SourceResolver : public Resolver {
 public:
  asio::awaitable<Result<void>> Resolve(std::uint64_t, std::shared_ptr<Conn> conn) override {
    auto ex = co_await asio::this_coro::executor;
    Pipe p(ex);
    conn->SetClient(p.first);
    asio::co_spawn(ex, RelayConn(p.first, Stream(conn)), asio::detached);
    asio::co_spawn(ex, answer(p.second), asio::detached);
    co_return ok();
  }

 private:
  static awaitable<void> answer(Stream s) {
    std::string line;
    char c = 0;
    while (c != '\n') {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), tuple);
      if (ec) co_return s.close();
      line += c;
    }
    const std::string body = Pattern(std::stoul(line));
    co_await asio::async_write(s, asio::buffer(body), tuple);
    s.close();
  }
};

// A data connection of TLS over TCP on loopback, both ends on the calling shard.
awaitable<void> tlsDataConn(std::shared_ptr<ConnPool> client, std::shared_ptr<Tunnel> server) {
  using namespace asio::experimental::awaitable_operators;
  static const auto cert = quelt::testing::MakeTestCert();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto [accepted, plain] =
      co_await (acceptor.async_accept(use_awaitable) &&
                platform::net::Dial("127.0.0.1", acceptor.local_endpoint().port()));
  auto serverCtx = platform::net::ServerTlsContext(cert.certPem, cert.keyPem, {});
  auto clientCtx = platform::net::ClientTlsContext({});
  clientCtx->add_certificate_authority(asio::buffer(cert.certPem));
  if (!plain || !serverCtx) throw std::runtime_error("no data connection");
  auto serverSide = platform::net::TlsServer(std::move(accepted), *serverCtx);
  asio::co_spawn(
      ex,
      [server, serverSide = std::move(serverSide)]() mutable -> awaitable<void> {
        auto tls = co_await std::move(serverSide);
        if (tls) co_await server->Pool(*tls, true);
      },
      asio::detached);
  auto tls = co_await platform::net::TlsClient(*plain, clientCtx, "localhost");
  if (!tls) throw std::runtime_error(tls.error().text());
  co_await client->Pool(*tls, true);
}

constexpr std::size_t kBulk = 3'000'000;

awaitable<void> fetchBulk(Stream s, bool cutShort, std::atomic<int>& done,
                          std::atomic<int>& intact) {
  const std::string ask = std::to_string(kBulk) + "\n";
  co_await asio::async_write(s, asio::buffer(ask), tuple);
  const std::size_t want = cutShort ? kBulk / 5 : kBulk;
  auto got = co_await ReadN(s, want);
  if (got == Pattern(kBulk).substr(0, want)) ++intact;
  s.close();
  ++done;
}

TEST(Stress, BulkAnswersOverTlsDataConnectionsSealedOnTheNextShard) {
  RunOnShards(
      [](platform::Shards& shards) -> awaitable<void> {
        auto client = NewConnPool(std::make_shared<SourceResolver>());
        Mux mux;
        auto server = sessionFor(mux, kFlow);
        for (std::size_t i = 0; i < 2; ++i)
          co_await asio::co_spawn(shards.executor(i), tlsDataConn(client, server), use_awaitable);
        for (int t = 0; t < 500 && server->pool()->PoolSize() < 2; ++t)
          co_await Sleep(std::chrono::milliseconds(10));

        // Flow 3 is ended from the outside a fifth of the way through its answer.
        co_await driveFlows(shards, mux, 8, [](Stream s, int i, auto& done, auto& intact) {
          return fetchBulk(std::move(s), i == 3, done, intact);
        });
        for (int t = 0; t < 500 && client->flowCount(); ++t)
          co_await Sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(client->flowCount(), 0u);
        EXPECT_EQ(client->PoolSize(), 2);
        (void)mux.Release(server);
        client->Release();
      },
      3, std::chrono::seconds(60));
}

}  // namespace
}  // namespace quelt::tunnel
