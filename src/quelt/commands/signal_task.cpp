#include "quelt/commands/signal_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/process/exit.h"
#include "platform/signals/shutdown.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/profile.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/session_client.h"
#include "quelt/commands/session_extras.h"
#include "tunnel/task.h"

namespace quelt::commands {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds shutdownGrace{2};
// A server that does not answer the log-out does not hold up the shutdown.
constexpr std::chrono::seconds logoutLimit{3};

asio::awaitable<void> onSignal(std::shared_ptr<asio::signal_set> signals,
                               std::shared_ptr<PoolSlot> connPool, ShutdownSteps steps) {
  co_await signals->async_wait(asio::use_awaitable);
  if (steps.first) steps.first();
  stopRun("\nShutting down client gracefully...");
  // Whoever signals again wants the process gone now.
  signals->async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) platform::process::Exit(1);
  });
  if (connPool)
    if (auto pool = connPool->pool.load()) pool->Release();
  // The certificate jobs end beside the log-out; the grace bounds them as it bounds the rest.
  asio::co_spawn(signals->get_executor(), stopCertificates(),
                 tunnel::LogTaskEnd("certificate jobs' stop"));
  if (auto hc = sessionClient()) (void)co_await hc->Logout(logoutLimit);
  if (steps.afterLogout) steps.afterLogout();
  if (profile) stopProfile();
  asio::steady_timer timer(signals->get_executor(), shutdownGrace);
  co_await timer.async_wait(asio::use_awaitable);
  platform::process::Exit(0);
}

}  // namespace

void startSignalTask(const asio::any_io_executor& ex, std::shared_ptr<PoolSlot> connPool,
                     ShutdownSteps steps) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  for (int sig : platform::signals::ShutdownSignals()) signals->add(sig);
  asio::co_spawn(ex, onSignal(std::move(signals), std::move(connPool), std::move(steps)),
                 tunnel::LogTaskEnd("signal handler"));
}

}  // namespace quelt::commands
