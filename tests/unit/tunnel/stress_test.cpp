// Many flows over several data connections between a server-side registry and a client pool,
// the data connections on several shards and the outside ends on others, with flows ended from
// both sides at once. Run under ThreadSanitizer too; the shard-ownership checks are live.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "harness.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "support/run_async.h"
#include "support/run_on_shards.h"
#include "support/test_certs.h"
#include "tunnel/conn_pool.h"
#include "tunnel/crossing.h"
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

// A self-checking record of one payload: which data connection carried it, its number there, and
// bytes made of both.
std::string Record(int source, std::uint32_t seq) {
  std::string r(maxPayload, '\0');
  r[0] = static_cast<char>(source);
  std::memcpy(r.data() + 1, &seq, sizeof seq);
  for (std::size_t i = 1 + sizeof seq; i < r.size(); ++i)
    r[i] = static_cast<char>(i * 7 + seq * 13 + static_cast<std::uint32_t>(source));
  return r;
}

constexpr std::uint32_t kRecords = 1000;

struct Ping {
  std::atomic<std::int64_t> sentAt{0};  // steady clock ticks
};

// Data connection `source` carries kRecords records of flow 1 and, half-way, a ping on a flow
// of its own (100 + source).
awaitable<void> sendRecords(FramePeer* peer, int source, Ping* ping) {
  for (std::uint32_t k = 0; k < kRecords; ++k) {
    if (k == kRecords / 2) {
      ping->sentAt = std::chrono::steady_clock::now().time_since_epoch().count();
      co_await peer->send(Frame(Data, 100 + static_cast<std::uint64_t>(source), 7, "ping"));
    }
    co_await peer->send(Frame(Data, 1, 7, Record(source, k)));
  }
}

awaitable<PipeResolver::Entry> flowOf(PipeResolver& resolver, std::uint64_t connID) {
  for (int t = 0; t < 1000; ++t) {
    {
      std::lock_guard lock(resolver.mutex);
      for (auto& e : resolver.entries)
        if (e.conn->ConnID() == connID) co_return e;
    }
    co_await Sleep(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("flow never opened");
}

// How long the ping of `source` took to reach its local end (read on that end's shard).
awaitable<std::chrono::steady_clock::duration> pingDelay(PipeResolver& resolver, int source,
                                                         Ping& ping) {
  auto e = co_await flowOf(resolver, 100 + static_cast<std::uint64_t>(source));
  auto got = co_await asio::co_spawn(e.local.get_executor(), ReadN(e.local, 4), use_awaitable);
  EXPECT_EQ(got, "ping");
  co_return std::chrono::steady_clock::now() -
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ping.sentAt));
}

TEST(Stress, AFlowsFramesOnDataConnectionsOfTwoShardsArriveWholeAndInOrder) {
  RunOnShards(
      [](platform::Shards& shards) -> awaitable<void> {
        auto resolver = std::make_shared<PipeResolver>();
        // The other data connection's first frames come while the flow is being opened.
        resolver->delay = std::chrono::milliseconds(50);
        auto pool = NewConnPool(resolver);
        std::vector<FramePeer> peers;
        for (std::size_t i = 0; i < 2; ++i) {
          Pipe p(shards.executor(i));
          peers.emplace_back(p.second);
          co_await pool->Pool(p.first, true);
        }
        const auto crossed = CrossingCount(Crossing::FlowPayload);
        std::array<Ping, 2> pings;
        for (int i = 0; i < 2; ++i)
          asio::co_spawn(shards.executor(static_cast<std::size_t>(i)),
                         sendRecords(&peers[static_cast<std::size_t>(i)], i, &pings[i]),
                         asio::detached);

        auto flow = co_await flowOf(*resolver, 1);
        const std::size_t total = 2 * kRecords * maxPayload;
        auto got = co_await asio::co_spawn(flow.local.get_executor(), ReadN(flow.local, total),
                                           use_awaitable);
        EXPECT_EQ(got.size(), total);
        // Every record whole, each data connection's in the order it carried them.
        std::array<std::uint32_t, 2> next{0, 0};
        std::size_t whole = 0;
        for (std::size_t at = 0; at + maxPayload <= got.size(); at += maxPayload) {
          const std::string_view r(got.data() + at, maxPayload);
          const int source = r[0];
          std::uint32_t seq = 0;
          std::memcpy(&seq, r.data() + 1, sizeof seq);
          if (source < 0 || source > 1 || r != Record(source, seq) || seq != next[source]) break;
          ++next[source];
          ++whole;
        }
        EXPECT_EQ(whole, 2 * kRecords) << "a record arrived split, out of order or made up";
        // One local end for the flow, and the small flows on either data connection answered.
        std::size_t opened = 0;
        {
          std::lock_guard lock(resolver->mutex);
          for (auto& e : resolver->entries) opened += e.conn->ConnID() == 1;
        }
        EXPECT_EQ(opened, 1u);
        for (int i = 0; i < 2; ++i)
          EXPECT_LT(co_await pingDelay(*resolver, i, pings[i]), std::chrono::seconds(1));
        EXPECT_GT(CrossingCount(Crossing::FlowPayload), crossed);
        pool->Release();
      },
      2, std::chrono::seconds(60));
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
