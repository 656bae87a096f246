#include "platform/http/upstream_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/shards.h"
#include "platform/task_end.h"

namespace quelt::platform::http {
namespace asio = boost::asio;
namespace {

// A connection that leaves the pool untaken: closed at once, and let go on the shard it lives
// on (its socket and timer belong there), wherever it was pushed out from.
void dispose(std::unique_ptr<ClientConn> conn) {
  conn->stream.close();
  auto ex = conn->stream.get_executor();
  if (OnOwnShard(ex)) return;
  asio::post(ex, [gone = std::move(conn)] {});
}

}  // namespace

// Wakes when the oldest parked connection expires and closes what has expired; ends when the
// pool is empty or gone.
asio::awaitable<void> UpstreamPool::sweep(std::weak_ptr<UpstreamPool> weak,
                                          std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    std::chrono::steady_clock::time_point next;
    {
      auto pool = weak.lock();
      if (!pool) co_return;
      std::lock_guard lock(pool->mu_);
      auto expires = pool->idle_.CloseExpired();
      if (!expires) {
        pool->sweeper_.reset();
        co_return;
      }
      next = *expires;
    }
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

UpstreamPool::UpstreamPool(std::string key, std::size_t maxIdle,
                           std::chrono::steady_clock::duration idleTimeout)
    : key_(std::move(key)), idle_(maxIdle, maxIdle, idleTimeout, dispose) {
  const std::size_t shards = InstalledShards() ? InstalledShards()->size() : 1;
  for (std::size_t i = 0; i < shards; ++i) shardKeys_.push_back(key_ + "#" + std::to_string(i));
}

UpstreamPool::~UpstreamPool() {
  if (sweeper_) asio::post(sweeper_->get_executor(), [timer = sweeper_] { timer->cancel(); });
}

const std::string& UpstreamPool::shardKey() const {
  Shard* shard = CurrentShard();
  return shardKeys_[shard ? shard->index() % shardKeys_.size() : 0];
}

std::unique_ptr<ClientConn> UpstreamPool::Take() {
  auto conn = idle_.Take(shardKey());
  if (conn) conn->stream.impl()->cancelWaitReadable();
  return conn;
}

void UpstreamPool::Put(std::unique_ptr<ClientConn> conn, const asio::any_io_executor& executor) {
  conn->key = shardKey();
  conn->reused = false;
  std::shared_ptr<asio::steady_timer> start;
  {
    std::lock_guard lock(mu_);
    conn->parkId = ++nextPark_;
    if (!sweeper_) start = sweeper_ = std::make_shared<asio::steady_timer>(executor);
  }
  // While it waits, the upstream may close the connection (its own idle limit) or send what no
  // request asked for: either way it serves no further request, so it leaves the pool at once
  // instead of failing the next request. A connection taken meanwhile is left to its request.
  net::Stream stream = conn->stream;
  stream.impl()->asyncWaitReadable([weak = weak_from_this(), key = conn->key, id = conn->parkId,
                                    stream](net::ErrorCode ec, std::size_t) {
    if (ec == asio::error::operation_aborted || ec == asio::error::operation_not_supported) return;
    if (auto pool = weak.lock())
      if (auto gone = pool->idle_.Remove(key, id)) gone->stream.close();
  });
  idle_.Put(std::move(conn));
  if (start)
    asio::co_spawn(start->get_executor(), sweep(weak_from_this(), start),
                   LogTaskEnd("http", "upstream pool sweep"));
}

void UpstreamPool::CloseAll() {
  idle_.CloseAll();
}

std::size_t UpstreamPool::IdleCount() const {
  return idle_.Size();
}

}  // namespace quelt::platform::http
