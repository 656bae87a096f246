#include "platform/shards.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net/dial.h"
#include "platform/net/pending_io.h"
#include "platform/net/socket_io.h"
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

// What a socket read's completion batches runs as soon as that completion returns: ahead of work
// posted to the shard meanwhile (which waits behind a poll of the reactor), in order, never inside
// the completion, and past one pass's worth (the rest then waits for a queued pass).
TEST(Shards, CompletionsBatchedByASocketReadRunWhenItReturns) {
  quelt::testing::RunOnShards(
      [](Shards& shards) -> asio::awaitable<void> {
        using asio::ip::tcp;
        auto ex = shards.executor(0);
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket writer(ex);
        co_await writer.async_connect(acceptor.local_endpoint(), use_awaitable);
        auto reader = std::make_shared<tcp::socket>(co_await acceptor.async_accept(use_awaitable));
        reader->non_blocking(true);

        for (int count : {3, 200}) {
          std::vector<std::string> order;
          bool inside = false;
          char byte = 0;
          asio::steady_timer done(ex, asio::steady_timer::time_point::max());
          net::ReadSome(reader, *reader, net::MutableBuffers(asio::buffer(&byte, 1)),
                        net::MakeIoHandler([&](net::ErrorCode ec, std::size_t n) {
                          EXPECT_FALSE(ec);
                          EXPECT_EQ(n, 1u);
                          inside = true;
                          asio::post(ex, [&] {
                            order.push_back("posted");
                            done.cancel();
                          });
                          for (int i = 0; i < count; ++i)
                            net::PostCompletion(
                                net::MakeIoHandler([&, i](net::ErrorCode, std::size_t) {
                                  EXPECT_FALSE(inside);
                                  order.push_back(std::to_string(i));
                                }),
                                ex, {}, 0);
                          inside = false;
                        }));
          co_await asio::async_write(writer, asio::buffer("x", 1), use_awaitable);
          co_await done.async_wait(asio::as_tuple(use_awaitable));
          // What a single pass did not run waits behind queued passes.
          for (int turn = 0; turn < 100 && order.size() < static_cast<std::size_t>(count) + 1;
               ++turn)
            co_await asio::post(ex, use_awaitable);
          EXPECT_EQ(order.size(), static_cast<std::size_t>(count) + 1);
          if (order.size() != static_cast<std::size_t>(count) + 1) co_return;
          EXPECT_EQ(order[0], "0") << "the batch runs before the posted handler";
          std::vector<std::string> batched;
          for (auto& o : order)
            if (o != "posted") batched.push_back(o);
          for (int i = 0; i < count; ++i) EXPECT_EQ(batched[i], std::to_string(i));
        }
      },
      1);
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

// The shard thread's CPU time so far.
std::chrono::nanoseconds cpuOf(Shards& shards) {
  std::promise<std::chrono::nanoseconds> got;
  asio::post(shards.executor(0), [&] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    got.set_value(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  });
  return got.get_future().get();
}

// The shard's sleeps while it waits, `events` times, for a timer `gap` ahead, on its own thread
// (so no other thread's scheduling weighs in); `bulk` marks the shard as moving bulk each time.
long sleepsOver(Shards& shards, int events, std::chrono::microseconds gap, bool bulk) {
  std::promise<long> got;
  asio::co_spawn(
      shards.executor(0),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < events; ++i) {
          if (bulk) NoteBulk(CurrentShard());
          timer.expires_after(gap);
          co_await timer.async_wait(asio::as_tuple(use_awaitable));
        }
        getrusage(RUSAGE_THREAD, &after);
        got.set_value(after.ru_nvcsw - before.ru_nvcsw);
      },
      asio::detached);
  return got.get_future().get();
}

// A shard polls before it sleeps while its events come close together, so it does not sleep
// between them; it sleeps once they stop (an idle shard costs no CPU), and while it moves bulk.
TEST(Shards, PollBeforeSleepWhileEventsComeCloseTogether) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "polls only with 2 CPUs a shard";
  Shards shards(1);
  shards.PollBeforeSleep();
  std::thread runner([&] { shards.Run(); });
  constexpr int kEvents = 200;
  const auto gap = std::chrono::microseconds(20);
  // The first waits, after the idle start, are slept through.
  EXPECT_LT(sleepsOver(shards, kEvents, gap, false), kEvents / 10);

  const auto before = cpuOf(shards);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(cpuOf(shards) - before, std::chrono::milliseconds(50)) << "idle, it sleeps";

  EXPECT_GT(sleepsOver(shards, kEvents, gap, true), kEvents / 2) << "in bulk, it sleeps at once";
  shards.Stop();
  runner.join();
}

}  // namespace
}  // namespace quelt::platform
