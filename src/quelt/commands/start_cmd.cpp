/*
 * Takes `start` from the command line to the connection loop in two stages. startTun does the
 * blocking part, then hands runStart to the engine, which settles the options, claims the single
 * instance and awaits startTunnel. The shared configuration is read and changed in short scopes
 * under configurationMutex, and no lock is held across a co_await.
 */
#include "quelt/commands/start_cmd.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>
#include <mutex>

#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/engine.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/profile.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/session_extras.h"
#include "quelt/commands/signal_task.h"
#include "quelt/commands/start_options.h"
#include "quelt/commands/start_stages.h"
#include "quelt/commands/start_tunnel.h"
#include "quelt/configuration.h"
#include "quelt/modules/process/claim.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::commands {

namespace asio = boost::asio;
using platform::Sprintf;

namespace {

constexpr std::chrono::seconds invalidConfigWait{60};

bool configValid() {
  std::lock_guard lock(configurationMutex());
  return configuration().IsValid();
}

// The message goes to the console and the trace log before the process ends with status 1.
[[noreturn]] void failInstance(const std::string& text) {
  printLine(text);
  trace::Error(text);
  platform::process::Exit(1);
}

// Does not complete normally; the tick only sets how often the coroutine wakes to wait again.
asio::awaitable<void> waitForever(std::chrono::seconds tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Steps 4 to 11, on the engine.
asio::awaitable<int> runStart() {
  auto ex = co_await asio::this_coro::executor;
  if (!runsAsService) startSignalTask(ex, nullptr);
  {
    std::lock_guard lock(configurationMutex());
    Configuration& config = configuration();
    setupKeepalive(config);
    if (staging) setCertStaging(true);
    setupReconnectOptions(config);
  }

  bool hasHttpRules = false;
  {
    std::lock_guard lock(configurationMutex());
    // Noted before the default rule is added, so a rule made up here does not cause the DNS check
    // below.
    hasHttpRules = !configuration().Https.empty();
    if (!hasHttpRules) addDefaultRule(configuration());
  }
  if (hasHttpRules)
    if (auto dns = co_await checkDNSForLE(); !dns)
      printError(Sprintf("Error: failures verifying DNS records - %s\n\n", dns.error()));

  auto claim = co_await process::ClaimInstance();
  if (!claim) failInstance("Error: " + claim.error().text());
  if (*claim == process::Claim::AlreadyRunning)
    failInstance(std::string(process::AlreadyRunningText));

  // An invalid configuration parks the process here, after the instance claim, instead of ending
  // it; no connection is tried.
  if (!configValid()) co_await waitForever(invalidConfigWait);

  co_await startTunnel(nullptr);
  printLine("Tunnel daemon stopped");
  if (profile) stopProfile();
  if (runsAsService) co_await waitForever(invalidConfigWait);
  co_return runFailed() ? 1 : 0;
}

}  // namespace

bool startNeedsService() {
  return configValid() || !initAutoConfVars();
}

void startTun(Command&, const std::vector<std::string>&) {
  // This is the exact opposite of startNeedsService, which decides on the service ping, so the two
  // conditions must change together.
  if (!configValid() && initAutoConfVars()) {
    if (auto r = autoConfigureTun(); !r) {
      printLine(r.error().text());
      platform::process::Exit(1);
    }
  }
  if (profile) startProfile();
  std::string path;
  {
    std::lock_guard lock(configurationMutex());
    path = configuration().ConfigPath;
  }
  // A trace log that cannot be opened is reported, but the tunnel still starts.
  if (auto r = trace::Init(path, traceLevel); !r)
    printError(Sprintf("Error: could not initialize trace logging - %s\n", r.error()));
  RunEngine(runStart);
}

}  // namespace quelt::commands
