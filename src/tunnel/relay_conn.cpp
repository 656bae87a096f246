#include "tunnel/relay_conn.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "tunnel/conn.h"
#include "tunnel/frame.h"

namespace quelt::tunnel {
namespace {

namespace asio = boost::asio;
using platform::net::ErrorCode;
using platform::net::Stream;
using platform::net::TransferAllAtOnce;
using Done = asio::experimental::concurrent_channel<void(ErrorCode)>;

// Reads at most one payload at a time while the source trickles; once a read fills it, the
// source has more queued, and reads take up to kBulkPayloads payloads (one write, one wake-up
// per batch instead of per frame) until a read comes back short again. An idle direction holds
// only the small buffer.
constexpr std::size_t kBulkPayloads = 64;

asio::awaitable<void> copy(Stream from, Stream to) {
  std::array<std::uint8_t, maxPayload> small;
  std::unique_ptr<std::uint8_t[]> bulk;
  // Into a flow, bulk bytes that are ready go straight into its data connection's queue.
  auto* flow = dynamic_cast<Conn*>(to.impl());
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (bulk && flow) {
      ErrorCode ec;
      const std::size_t n = flow->readFrom(*from.impl(), ec);
      if (ec != asio::error::would_block) {
        if (ec) co_return;
        if (n < maxPayload) bulk.reset();
        // The writer (on this thread) sends what was queued before the next batch goes in.
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
    }
    std::uint8_t* buffer = bulk ? bulk.get() : small.data();
    const std::size_t size = bulk ? kBulkPayloads * maxPayload : maxPayload;
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer, size),
                                                 asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer, n), TransferAllAtOnce(),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec) co_return;
    if (!bulk && n == size)
      bulk = std::make_unique_for_overwrite<std::uint8_t[]>(kBulkPayloads * maxPayload);
    else if (bulk && n < maxPayload)
      bulk.reset();
  }
}

}  // namespace

asio::awaitable<void> RelayConnEx(Stream a, Stream b, bool closeOnDone) {
  // Both directions on this task's shard, which owns both streams: no strand is needed.
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, 2);
  auto signal = [done](std::exception_ptr) { done->try_send(ErrorCode()); };
  asio::co_spawn(ex, copy(a, b), signal);
  asio::co_spawn(ex, copy(b, a), signal);
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (closeOnDone) {
    a.close();
    b.close();
  }
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> RelayConn(Stream a, Stream b) {
  return RelayConnEx(a, b, true);
}

}  // namespace quelt::tunnel
