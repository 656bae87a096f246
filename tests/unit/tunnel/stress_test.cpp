// Many flows over several data connections between a server-side registry and a client pool,
// the data connections on several shards and the outside ends on others, with flows ended from
// both sides at once. Run under ThreadSanitizer too; the shard-ownership checks are live.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "harness.h"
#include "support/run_async.h"
#include "support/run_on_shards.h"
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

TEST(Stress, ManyFlowsOverSeveralDataConnectionsWithClosesFromBothSides) {
  RunOnShards(
      [](platform::Shards& shards) -> awaitable<void> {
        auto client = NewConnPool(std::make_shared<EchoResolver>(kMessage));
        Mux mux;
        UID::Bytes u{};
        u[0] = 1;
        auto server = mux.New(UID(u), UID(u), "session", nullptr);
        Flow flow{
            .UID = {}, .Proto = 0, .Protocol = "tcp", .DestHost = "example.com", .SrcPort = 80};
        mux.Register(flow, server);
        for (int i = 0; i < kDataConns; ++i) {
          // Both pools' ends of data connection i live on shard i.
          Pipe p(shards.executor(i % shards.size()));
          co_await client->Pool(p.first, true);
          co_await server->Pool(p.second, true);
        }

        std::atomic<int> done{0};
        std::atomic<int> intact{0};
        for (int i = 0; i < kFlows; ++i) {
          // The outside drivers run on whichever shard comes next, mostly not the flow's own.
          auto ex = shards.Next();
          Pipe outside(ex);
          EXPECT_TRUE(mux.Relay(flow.ID(), outside.second));
          asio::co_spawn(ex, driveFlow(outside.first, i, done, intact), asio::detached);
        }
        for (int t = 0; t < 3000 && done < kFlows; ++t)
          co_await Sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(done.load(), kFlows);
        EXPECT_EQ(intact.load(), kFlows);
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

}  // namespace
}  // namespace quelt::tunnel
