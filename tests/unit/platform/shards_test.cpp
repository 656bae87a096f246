#include "platform/shards.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net/dial.h"
#include "platform/net/pending_io.h"
#include "platform/net/tcp_stream.h"
#include "support/run_async.h"
#include "support/run_on_shards.h"

namespace quelt::platform {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using net::Stream;

TEST(Shards, RoundRobinAndOneThreadPerShardThatKnowsItsShard) {
  Shards shards(3);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(ShardOf(shards.Next())->index(), i % 3);

  asio::io_context plain;
  EXPECT_EQ(ShardOf(plain.get_executor()), nullptr);
  EXPECT_TRUE(OnOwnShard(plain.get_executor()));  // not a shard's: nothing to check
  EXPECT_EQ(CurrentShard(), nullptr);
  EXPECT_FALSE(OnOwnShard(shards.executor(0)));

  std::mutex mu;
  std::set<std::thread::id> threads;
  int checked = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    asio::post(shards.executor(i), [&, i] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      EXPECT_EQ(CurrentShard(), &shards.at(i));
      EXPECT_TRUE(OnOwnShard(shards.executor(i)));
      EXPECT_FALSE(OnOwnShard(shards.executor((i + 1) % 3)));
      if (++checked == 3) shards.Stop();
    });
  }
  shards.Run();
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(CurrentShard(), nullptr);
}

asio::awaitable<void> echoOnce(Stream s) {
  EXPECT_TRUE(OnOwnShard(s.get_executor()));
  char buf[4];
  co_await asio::async_read(s, asio::buffer(buf), use_awaitable);
  co_await asio::async_write(s, asio::buffer(buf), use_awaitable);
}

// Completions ready at once on a shard's thread run batched: in order, over several passes, and
// never inside the call that queued them; a shard destroyed with a batch queued drops it.
TEST(Shards, CompletionsReadyAtOnceRunInOrderAndAGoneShardDropsThem) {
  std::vector<int> order;
  bool inside = false;
  {
    Shards shards(1);
    auto ex = shards.executor(0);
    asio::post(ex, [&] {
      inside = true;
      for (int i = 0; i < 300; ++i)
        net::PostCompletion(net::MakeIoHandler([&order, &inside, i](net::ErrorCode, std::size_t n) {
                              EXPECT_FALSE(inside);
                              order.push_back(i + static_cast<int>(n));
                            }),
                            ex, {}, 0);
      net::PostCompletion(
          net::MakeIoHandler([&shards](net::ErrorCode, std::size_t) { shards.Stop(); }), ex, {}, 0);
      inside = false;
    });
    shards.Run();
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(order[i], i);
  }

  // Queued, then the shard stops before the pass runs: never run, destroyed with the shard.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    Shards shards(1);
    auto ex = shards.executor(0);
    asio::post(ex, [&shards, ex, owned] {
      net::PostCompletion(net::MakeIoHandler([owned](net::ErrorCode, std::size_t) { ++*owned; }),
                          ex, {}, 0);
      shards.Stop();
    });
    owned.reset();
    shards.Run();
    EXPECT_FALSE(watch.expired()) << "held by the queued batch";
  }
  EXPECT_TRUE(watch.expired()) << "the batch went with its shard";
}

TEST(Shards, AnUnusedTcpStreamMovesToAnotherShard) {
  quelt::testing::RunOnShards(
      [](Shards& shards) -> asio::awaitable<void> {
        using asio::ip::tcp;
        tcp::acceptor acceptor(shards.executor(0),
                               tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto dialled = co_await net::Dial("127.0.0.1", acceptor.local_endpoint().port());
        EXPECT_TRUE(dialled);
        if (!dialled) co_return;
        Stream accepted = net::MakeTcpStream(co_await acceptor.async_accept(use_awaitable));
        const std::string remote = accepted.remoteAddress();
        Stream moved = net::MoveToExecutor(accepted, shards.executor(1));
        EXPECT_EQ(ShardOf(moved.get_executor()), &shards.at(1));
        EXPECT_EQ(moved.remoteAddress(), remote);
        EXPECT_EQ(net::MoveToExecutor(moved, shards.executor(1)), moved);  // already there
        asio::co_spawn(shards.executor(1), echoOnce(moved), asio::detached);
        co_await asio::async_write(*dialled, asio::buffer("ping", 4), use_awaitable);
        char back[4];
        co_await asio::async_read(*dialled, asio::buffer(back), use_awaitable);
        EXPECT_EQ(std::string(back, 4), "ping");
      },
      2);
}

}  // namespace
}  // namespace quelt::platform
