#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <span>
#include <vector>

#include "platform/net/pipe.h"
#include "platform/net/remote_addr_stream.h"
#include "platform/tuple_token.h"
#include "support/run_async.h"

namespace quelt::platform::net {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using quelt::testing::CloseAfter;
using quelt::testing::RunAsync;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Pipe, WholeWritesLargerThanTheBufferArriveInOrder) {
  // A small buffer, and the default one, whose buffered bytes outgrow a small block while the
  // reader takes them in pieces: a short write first, then one of all the rest.
  for (std::size_t capacity : {std::size_t{1000}, kPipeCapacity}) {
    RunAsync([capacity](asio::any_io_executor ex) -> awaitable<void> {
      Pipe pipe(ex, capacity);
      const std::string data = pattern(300'000);
      std::size_t reported = 0;
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            // Each write_some call takes all it is given: writes are whole.
            reported =
                co_await pipe.first.async_write_some(asio::buffer(data, 5000), use_awaitable);
            reported +=
                co_await pipe.first.async_write_some(asio::buffer(data) + 5000, use_awaitable);
            pipe.first.close();
          },
          asio::detached);
      std::string got;
      char buf[777];
      for (;;) {
        auto [ec, n] = co_await pipe.second.async_read_some(asio::buffer(buf), tuple);
        got.append(buf, n);
        if (ec) {
          EXPECT_EQ(ec, asio::error::eof);
          break;
        }
      }
      EXPECT_EQ(reported, data.size()) << "capacity " << capacity;
      EXPECT_TRUE(got == data) << "capacity " << capacity;
    });
  }
}

TEST(Pipe, CloseWakesBothSides) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe pipe(ex, 4);
    // The peer's buffered bytes stay readable after its close, then end of stream.
    co_await asio::async_write(pipe.first, asio::buffer("ab", 2), use_awaitable);
    CloseAfter(ex, pipe.first);
    char buf[8];
    auto [ec1, n1] = co_await pipe.second.async_read_some(asio::buffer(buf), tuple);
    EXPECT_FALSE(ec1);
    EXPECT_EQ(std::string(buf, n1), "ab");
    auto [ec2, n2] = co_await pipe.second.async_read_some(asio::buffer(buf), tuple);
    EXPECT_EQ(ec2, asio::error::eof);
    EXPECT_EQ(n2, 0u);

    // A writer blocked on a full buffer fails when the reader closes.
    Pipe other(ex, 4);
    CloseAfter(ex, other.second);
    auto [ec3, n3] = co_await other.first.async_write_some(asio::buffer("0123456789", 10), tuple);
    EXPECT_EQ(ec3, asio::error::broken_pipe);
    EXPECT_EQ(n3, 4u);
    auto [ec4, n4] = co_await other.first.async_write_some(asio::buffer("x", 1), tuple);
    EXPECT_EQ(ec4, asio::error::broken_pipe);
    // Own close: later operations fail at once.
    other.first.close();
    other.first.close();
    auto [ec5, n5] = co_await other.first.async_read_some(asio::buffer(buf), tuple);
    EXPECT_EQ(ec5, asio::error::bad_descriptor);
  });
}

TEST(Pipe, CloseAndCancellationEndAPendingRead) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    Pipe pipe(ex);
    char buf[8];
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    auto result = co_await (pipe.second.async_read_some(asio::buffer(buf), tuple) ||
                            timer.async_wait(use_awaitable));
    EXPECT_EQ(result.index(), 1u);  // the timer won and the read was cancelled
    // The pipe still works after a cancelled read.
    co_await asio::async_write(pipe.first, asio::buffer("z", 1), use_awaitable);
    auto n = co_await pipe.second.async_read_some(asio::buffer(buf), use_awaitable);
    EXPECT_EQ(n, 1u);

    CloseAfter(ex, pipe.second);
    auto [ec, m] = co_await pipe.second.async_read_some(asio::buffer(buf), tuple);
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
}

// A write without waiting takes what the buffer has room for (a gathered one across its pieces)
// and what a waiting reader has room for, and nothing while a parked write would be overtaken.
TEST(Pipe, WriteNowTakesWhatFitsAndNeverOvertakesAParkedWrite) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe pipe(ex, 10);
    auto now = [&](std::span<const asio::const_buffer> b) {
      ErrorCode ec;
      const std::size_t n = pipe.first.impl()->writeSomeNow(b, ec);
      return std::make_pair(n, ec);
    };
    char buf[16];
    auto read = pipe.second.async_read_some(asio::buffer(buf), asio::deferred);
    const std::array<asio::const_buffer, 2> two{asio::buffer("abcd", 4), asio::buffer("efgh", 4)};
    EXPECT_EQ(now(two), std::make_pair(std::size_t{8}, ErrorCode{}));
    EXPECT_EQ(now(std::array{asio::buffer("ijkl", 4)}),
              std::make_pair(std::size_t{2}, ErrorCode{}));
    EXPECT_EQ(now(std::array{asio::buffer("m", 1)}).second, asio::error::would_block);
    const std::size_t n = co_await std::move(read)(use_awaitable);
    EXPECT_EQ(std::string(buf, n), "abcdefghij");

    // Parked behind a full buffer, a write keeps its place.
    EXPECT_EQ(now(std::array{asio::buffer("0123456789", 10)}).first, 10u);
    std::size_t parked = 0;
    pipe.first.async_write_some(asio::buffer("late", 4),
                                [&](ErrorCode, std::size_t k) { parked = k; });
    co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(co_await asio::async_read(pipe.second, asio::buffer(buf, 4), use_awaitable), 4u);
    EXPECT_EQ(now(std::array{asio::buffer("x", 1)}).second, asio::error::would_block);
    EXPECT_EQ(co_await asio::async_read(pipe.second, asio::buffer(buf, 10), use_awaitable), 10u);
    EXPECT_EQ(std::string(buf, 10), "456789late");
    EXPECT_EQ(parked, 4u);

    // A reader waiting on the empty buffer takes its share straight: more than the buffer holds
    // is taken, in order.
    std::string first;
    pipe.second.async_read_some(asio::buffer(buf, 4),
                                [&](ErrorCode, std::size_t k) { first.assign(buf, k); });
    co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(now(std::array{asio::buffer("ABCDEFGHIJKLMNOP", 16)}).first, 14u);
    for (int i = 0; i < 10 && first.empty(); ++i) co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(first, "ABCD");
    char rest[10];
    EXPECT_EQ(co_await asio::async_read(pipe.second, asio::buffer(rest), use_awaitable), 10u);
    EXPECT_EQ(std::string(rest, 10), "EFGHIJKLMN");

    pipe.second.close();
    EXPECT_EQ(now(std::array{asio::buffer("x", 1)}).second, asio::error::broken_pipe);
  });
}

TEST(Pipe, CarriesHttpAndReportsChosenRemoteAddress) {
  namespace http = boost::beast::http;
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe pipe(ex);
    Stream server = WithRemoteAddress(pipe.second, "203.0.113.5:4711");
    EXPECT_EQ(server.remoteAddress(), "203.0.113.5:4711");
    EXPECT_EQ(server.localAddress(), "pipe");
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          http::request<http::string_body> req(http::verb::post, "/x", 11);
          req.set(http::field::host, "example.com");
          req.body() = pattern(100'000);
          req.prepare_payload();
          co_await http::async_write(pipe.first, req, use_awaitable);
        },
        asio::detached);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> got;
    co_await http::async_read(server, buffer, got, use_awaitable);
    EXPECT_EQ(got.target(), "/x");
    EXPECT_TRUE(got.body() == pattern(100'000));
  });
}

// A gathered write that the transport takes only in part resumes exactly where it stopped.
TEST(BufferArray, ConsumeLeavesExactlyTheBytesNotYetWritten) {
  const std::string bytes = pattern(200);
  std::array<asio::const_buffer, 20> parts;  // more than a read array holds, fewer than a write's
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = asio::buffer(bytes.data() + i * 10, 10);
  struct Case {
    std::vector<std::size_t> steps;
  };
  for (const Case& c : {Case{{0}}, Case{{5}}, Case{{10}}, Case{{15, 15}}, Case{{199}}, Case{{200}},
                        Case{{250}}, Case{{3, 97, 60}}}) {
    ConstBuffers b{std::span<const asio::const_buffer>(parts)};
    ASSERT_EQ(b.totalSize(), 200u);
    std::size_t gone = 0;
    for (auto n : c.steps) {
      b.consume(n);
      gone = std::min<std::size_t>(gone + n, 200);
    }
    std::string left;
    for (const auto& x : b) left.append(static_cast<const char*>(x.data()), x.size());
    EXPECT_EQ(left, bytes.substr(gone)) << "after " << gone;
    EXPECT_EQ(b.totalSize(), 200 - gone);
  }
}

}  // namespace
}  // namespace quelt::platform::net
