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
