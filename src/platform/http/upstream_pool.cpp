#include "platform/http/upstream_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelt::platform::http {
namespace asio = boost::asio;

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
    : key_(std::move(key)), idle_(maxIdle, maxIdle, idleTimeout) {}

UpstreamPool::~UpstreamPool() {
  if (sweeper_) asio::post(sweeper_->get_executor(), [timer = sweeper_] { timer->cancel(); });
}

std::unique_ptr<ClientConn> UpstreamPool::Take() {
  return idle_.Take(key_);
}

void UpstreamPool::Put(std::unique_ptr<ClientConn> conn, const asio::any_io_executor& executor) {
  conn->key = key_;
  conn->reused = false;
  std::shared_ptr<asio::steady_timer> start;
  {
    std::lock_guard lock(mu_);
    idle_.Put(std::move(conn));
    if (!sweeper_) start = sweeper_ = std::make_shared<asio::steady_timer>(executor);
  }
  if (start) asio::co_spawn(start->get_executor(), sweep(weak_from_this(), start), asio::detached);
}

void UpstreamPool::CloseAll() {
  idle_.CloseAll();
}

std::size_t UpstreamPool::IdleCount() const {
  return idle_.Size();
}

}  // namespace quelt::platform::http
