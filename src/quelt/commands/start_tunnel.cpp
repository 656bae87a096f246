/*
 * Keeps the tunnel connected by running one session after another. Each pass of reconnectingRun
 * logs in, publishes the client for the other tasks and awaits runSession, which builds the
 * resolver, pool and gateway, registers the rules and then sends keep-alives until one fails. The
 * session is then torn down and the loop starts over, until the attempt bound is reached or
 * reconnecting is turned off. When the run is stopping, the coroutine parks in waitForExit and
 * leaves the end of the process to the signal task.
 */
#include "quelt/commands/start_tunnel.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/format.h"
#include "quelt/commands/cert_state.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/pool_upkeep.h"
#include "quelt/commands/records_session.h"
#include "quelt/commands/relay_print.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/session_client.h"
#include "quelt/commands/session_extras.h"
#include "quelt/commands/session_tunnel.h"
#include "quelt/commands/start_options.h"
#include "quelt/configuration.h"
#include "quelt/modules/trace/trace.h"
#include "quelt/tun_service.h"
#include "tunnel/task.h"

namespace quelt::commands {

namespace asio = boost::asio;
using platform::Sprintf;

namespace {

// What one pass reads of the configuration, taken under its lock.
struct SessionRules {
  std::string serverHost;
  std::vector<std::shared_ptr<hubs::HttpService>> https;
  std::vector<std::shared_ptr<hubs::PortService>> ports;
  std::vector<std::shared_ptr<hubs::PortMap>> portMaps;
  std::optional<GatewayConfig> gateway;
};

// Copies the lists so that no lock is held across the session's waits; the rule objects themselves
// stay shared with the configuration.
SessionRules sessionRules() {
  std::lock_guard lock(configurationMutex());
  const Configuration& c = configuration();
  return {c.ServerHost, c.Https, c.Ports, c.PortMaps, c.Gateway};
}

// An empty rule list goes to the server as null, as an absent one.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> listOrNull(
    const std::vector<std::shared_ptr<T>>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

asio::awaitable<void> sleepSeconds(int seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await timer.async_wait(asio::use_awaitable);
}

// Once the run is stopping the signal task ends the process; the loop starts nothing more.
asio::awaitable<void> waitForExit() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(1));
    // as_tuple returns a wait error as a value, so a cancelled timer leads to another round
    // instead of an exception that would leave the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::string nowText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return reconnectTime(local);
}

void printResults(const hubs::RelayResponse& resp,
                  const std::vector<std::shared_ptr<hubs::PortService>>& ports) {
  // Everything is collected first and printed in one call, after the configuration lock is
  // released.
  std::ostringstream out;
  printTunHttps(resp, out);
  printTunPorts(resp, ports, out);
  {
    std::lock_guard lock(configurationMutex());
    printPortMaps(configuration(), out);
  }
  printText(out.str());
}

// One session from the log-in on: returns once the server has ended it (a keep-alive failed).
asio::awaitable<void> runSession(
    std::shared_ptr<hubs::Client> hc, std::shared_ptr<PoolSlot> connPool,
    const std::vector<std::shared_ptr<hubs::PortService>>& relayPorts) {
  auto ex = co_await asio::this_coro::executor;
  const SessionRules rules = sessionRules();

  auto tun = SessionTunnel::New(ex);
  tun->Init(rules.ports, rules.https);
  auto pool = tunnel::NewConnPool(tun->Root());
  // From here on a holder of the slot, such as the signal task, can release this pool, even while
  // the session is still being built. Each session replaces the pool of the one before.
  connPool->pool.store(pool);
  trace::Debug("Tunnel connection pool created");
  tun->AddManagementAPI();

  std::shared_ptr<Gateway> gateway;
  if (rules.gateway) {
    auto gw = initGateway(*rules.gateway, pool, ex);
    // A gateway that fails to start is only logged; the session goes on with a null pointer, which
    // the teardown checks.
    if (!gw)
      trace::Errorf("Error: could not initialize HTTP/S gateway - %s", gw.error());
    else
      gateway = *gw;
  }

  trace::Debug("Starting data-channel connection pooling maintenance routine");
  asio::co_spawn(ex, maintainPoolSize(pool, hc, GetTunMaxPool()),
                 tunnel::LogTaskEnd("pool upkeep"));

  // The HTTP rules and port maps were read afresh for this session, while relayPorts was chosen
  // once before the first pass.
  hubs::RelayRequest request{listOrNull(rules.https), listOrNull(relayPorts),
                             listOrNull(rules.portMaps)};
  auto relay = co_await hc->MakeRelay(std::move(request));
  // Refused rules do not end the session: the error is shown, and port maps and keep-alives still
  // start.
  if (!relay) {
    trace::Errorf("Error creating traffic rules - %s", relay.error());
    printLine(relay.error().text());
  } else {
    printResults(*relay, rules.ports);
    trace::Debug("Traffic relay rules accepted by server");
    for (const auto& rule : rules.https) {
      if (rule && rule->UseLetsEnc) {
        printText(
            "\nCertificates from Let's Encrypt are loaded asynchronously, please be patient "
            "(<90s) when initializing new domains.\n\n");
        break;
      }
    }
    asio::co_spawn(ex, printCertsLE(rules.https), tunnel::LogTaskEnd("certificate report"));
  }

  startPortMaps(pool, ex);

  Error ended;
  for (;;) {
    // The first keep-alive goes out at once and the next ones a full interval after each answer.
    // With 45 seconds, a lost session can go unnoticed for about that long.
    auto alive = co_await hc->KeepAlive();
    // Checked before the result, so that a keep-alive failing because of the shutdown's own
    // log-out is not reported as an expired session.
    if (runStopping()) co_await waitForExit();
    if (!alive) {
      ended = alive.error();
      break;
    }
    co_await sleepSeconds(keepaliveInterval);
    if (runStopping()) co_await waitForExit();
  }

  trace::Debug("Tunnel session has expired on server, disconnecting and tearing down tunnel");
  printLine(ended.text());
  co_await CloseTunService();
  // The pool is released before the resolver it hands inbound flows to.
  pool->Release();
  tun->Release();
  shutdownPortMaps();
  if (gateway) gateway->Release();
  trace::Debug("Tunnel, connection pools cleaned up.  Connection to server closed.");
}

}  // namespace

std::string reconnectTime(const std::tm& local) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0 and tm_year from 1900: month 2 prints as Mar, year 100 as 2000, and 9
  // hours 5 minutes as 09:05.
  return Sprintf("%s %d, %d @ %02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                 local.tm_year + 1900, local.tm_hour, local.tm_min);
}

namespace {

// The pause before reconnection attempt `attempt` (1, 2, ... since the last session): the
// configured wait, or without one a wait that doubles from 1 s up to 30 s, so that a server
// that cannot be reached is not tried in a tight loop.
int reconnectWait(int attempt) {
  constexpr int kMaxBackoffSeconds = 30;
  if (reconnectInterval > 0) return reconnectInterval;
  // Attempts 1 to 5 wait 1, 2, 4, 8 and 16 seconds; from attempt 6 on, 1 << 5 is 32 and is cut to
  // 30. Limiting the doublings also keeps the shift within the width of int, however many attempts
  // fail.
  const int doublings = std::min(attempt - 1, 5);
  return std::min(kMaxBackoffSeconds, 1 << std::max(doublings, 0));
}

asio::awaitable<void> reconnectingRun(std::shared_ptr<PoolSlot> connPool) {
  // A caller without a slot gets a private one, so runSession can store its pool without a check.
  if (!connPool) connPool = std::make_shared<PoolSlot>();
  std::vector<std::shared_ptr<hubs::PortService>> relayPorts;
  {
    std::lock_guard lock(configurationMutex());
    relayPorts = relayPortRules(configuration());
  }

  int attempt = 0;
  for (int i = 0;; ++i) {
    if (runStopping()) co_await waitForExit();
    // `i` counts every pass, successful or not, and is not reset after a session. With a bound of
    // 3, passes 0, 1 and 2 run, the first connection included; a negative bound sets no limit.
    if (reconnectAttempts >= 0 && i >= reconnectAttempts) co_return;
    const std::string host = sessionRules().serverHost;
    if (i == 0) {
      printText(Sprintf("Connecting to %s...\n\n", host));
    } else {
      ++attempt;
      const int wait = reconnectWait(attempt);
      printText(Sprintf(
          "\n\nTunnel connection was severed %s, reconnecting (attempt #%d) in %d seconds...\n",
          nowText(), attempt, wait));
      co_await sleepSeconds(wait);
      if (runStopping()) co_await waitForExit();
    }

    trace::Debugf("Connection attempt to server '%s'", host);
    auto service = co_await GetTunService();
    if (runStopping()) {
      // Logged in while the signal was taken: that session must not stay on the server.
      if (!service.error) co_await CloseTunService();
      co_await waitForExit();
    }
    if (service.error) {
      printError(Sprintf("Error: %s\n", *service.error));
      // Goes back to the loop's head, where the failed log-in counts against the bound and the
      // next wait applies.
      continue;
    }
    // Published before the session starts, so that a signal arriving from now on logs out this
    // client.
    setSessionClient(service.client);
    if (service.auth && service.auth->Previous) {
      printLine("Warning: previously running tunnel session was terminated...");
      std::ostringstream table;
      printTunSession(service.auth->Previous, table);
      printText(table.str());
    }
    trace::Debugf("Connection to server '%s' established", host);

    co_await runSession(service.client, connPool, relayPorts);

    // Consulted only after a session has been established and lost; failed log-ins are retried
    // whatever its value.
    if (!reconnect) {
      printError("Error: client session ended on server-side, terminating...\n");
      co_return;
    }
    // The next loss is announced as attempt #1 again and, without a configured interval, waits 1
    // second.
    attempt = 0;
  }
}

}  // namespace

asio::awaitable<void> startTunnel(std::shared_ptr<PoolSlot> connPool) {
  // Returns when the attempts are used up or reconnecting is off. A stopping run stays parked
  // inside, and the signal task stops the certificate jobs itself.
  co_await reconnectingRun(std::move(connPool));
  // The tunnel is down for good: the certificate jobs of its rules end with it.
  co_await stopCertificates();
}

}  // namespace quelt::commands
