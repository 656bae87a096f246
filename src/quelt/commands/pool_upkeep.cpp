#include "quelt/commands/pool_upkeep.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hubs/pool_errors.h"
#include "platform/shards.h"
#include "quelt/commands/run_status.h"

namespace quelt::commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> maintainPoolSize(std::shared_ptr<tunnel::ConnPool> cp,
                                       std::shared_ptr<hubs::Client> hc, std::int64_t size) {
  if (!cp || !hc) co_return;
  std::chrono::steady_clock::duration retry = poolRetryFirst;
  // A shutdown signal ends the session as a release does (the signal task of start holds no pool).
  auto over = [&] { return cp->IsStopped() || runStopping(); };
  while (!over()) {
    if (cp->PoolSize() >= size) {
      co_await sleepFor(poolFullWait);
      continue;
    }
    // Each data connection is dialled on the next shard: it, its flows and their local ends
    // live there from now on.
    auto conn =
        co_await asio::co_spawn(platform::SpreadExecutor(co_await asio::this_coro::executor),
                                hc->PoolConnect(), asio::use_awaitable);
    if (over()) {
      // Released while connecting: the session is over, nothing to report.
      if (conn && *conn) conn->close();
      break;
    }
    if (!conn || !*conn) {
      if (!conn) {
        printLine(conn.error().text());
        if (hubs::IsMaxPoolConnErr(conn.error())) {
          (void)co_await hc->Logout();
          co_return;
        }
      } else {
        printError("Error: no error but returned connection is nil\n");
      }
      co_await sleepFor(retry);
      retry = std::min<std::chrono::steady_clock::duration>(retry * 2, poolRetryMax);
      continue;
    }
    retry = poolRetryFirst;
    co_await cp->Pool(std::move(*conn), true);
  }
}

}  // namespace quelt::commands
