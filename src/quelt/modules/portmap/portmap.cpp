/*
 * Runs a session's local listeners and relays the connections they accept over flows of the
 * connection pool. Start opens the listeners and keeps pool and executor in one process-wide
 * State; RefreshPortMaps uses both to replace the port-map listeners and leaves the SOCKS listener
 * alone. Each listener has its own accept loop, which ends at the first failed accept. Where both
 * locks are held, the configuration lock is taken before the State mutex.
 */
#include "quelt/modules/portmap/portmap.h"

#include <boost/asio/co_spawn.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/format.h"
#include "platform/net/tcp_listener.h"
#include "platform/net/tcp_stream.h"
#include "quelt/configuration.h"
#include "quelt/modules/portmap/socks_flow.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::portmap {

using platform::ok;

namespace asio = boost::asio;
using platform::net::Stream;
using platform::net::TcpListener;

namespace {

// `mutex` guards the other fields. The accept loops take no lock: they own shared pointers to
// their pool and listener, so clearing a field here frees nothing that a loop still uses.
struct State {
  std::mutex mutex;
  std::shared_ptr<tunnel::ConnPool> connPool;
  asio::any_io_executor executor;
  std::shared_ptr<TcpListener> socksListener;
  std::vector<std::shared_ptr<TcpListener>> portMapListeners;
};

State& state() {
  static State s;
  return s;
}

// The next connection; none once accepting fails, which closes the listener.
asio::awaitable<std::optional<Stream>> nextClient(TcpListener& listener) {
  auto client = co_await listener.Accept();
  if (!client) {
    trace::Error(client.error().text());
    listener.Close();
    co_return std::nullopt;
  }
  co_return std::move(*client);
}

asio::awaitable<void> listenForSocks(std::shared_ptr<tunnel::ConnPool> pool,
                                     std::shared_ptr<TcpListener> listener) {
  for (;;) {
    auto client = co_await nextClient(*listener);
    if (!client) co_return;
    trace::Debug("received SOCKS connections");
    const std::string remote = client->remoteAddress();
    // A refused relay costs only this client: it is closed here and the loop goes on accepting.
    auto flow = pool->Relay(socksFlow().ID(), *client);
    if (!flow) {
      trace::Error(flow.error().text());
      client->close();
      continue;
    }
    (void)(*flow)->SetupAddress(remote);
    // Spawned rather than awaited, so the loop can accept the next client while this one is
    // relayed.
    asio::co_spawn((*flow)->executor(), tunnel::RelayConn((*flow)->GetClient(), Stream(*flow)),
                   tunnel::LogTaskEnd("socks relay"));
    trace::Debug("relaying connection via connection pool");
  }
}

// The arguments are taken by value because the task outlives the loop iteration that starts it;
// references would dangle once it suspends.
asio::awaitable<void> servePortMapClient(SocksFlow socks, Stream client, hubs::PortMap map) {
  auto served = co_await ServeThroughSocks(std::move(socks), std::move(client), map.Destination,
                                           static_cast<std::uint16_t>(map.DstPort));
  if (!served) trace::Error(served.error().text());
}

asio::awaitable<void> listenOnPort(std::shared_ptr<tunnel::ConnPool> pool,
                                   std::shared_ptr<TcpListener> listener, hubs::PortMap map) {
  for (;;) {
    auto client = co_await nextClient(*listener);
    if (!client) co_return;
    trace::Debug("accepted new port map client");
    // Each client gets a flow of its own. When none can be had, the client is closed and the
    // listener stays up.
    auto socks = connectToSocks(pool);
    if (!socks) {
      trace::Error(socks.error().text());
      client->close();
      continue;
    }
    (void)socks->flow->SetupAddress(client->remoteAddress());
    trace::Debug("dialed connection to socks proxy on Talvik");
    // The handshake runs in the client's own task, so a slow server holds up no other client.
    auto ex = socks->flow->executor();
    // `ex` is copied beforehand because `*socks` is moved from within this call, and the order in
    // which arguments are evaluated is not fixed. The client moves from the listener's executor to
    // the flow's, so both ends of the relay run on the same one.
    asio::co_spawn(ex,
                   servePortMapClient(std::move(*socks),
                                      platform::net::MoveToExecutor(std::move(*client), ex), map),
                   tunnel::LogTaskEnd("port map client"));
  }
}

// Under the package lock; the configuration is read as the caller holds it. Returns the maps
// that could not listen.
std::vector<ListenFailure> startPortMapper(State& s,
                                           const std::shared_ptr<tunnel::ConnPool>& pool) {
  std::vector<ListenFailure> failures;
  for (const auto& map : configuration().PortMaps) {
    // Null entries, other transports and negative ports are skipped silently and are not reported
    // as failures.
    if (!map || (map->Transport != "tcp" && map->Transport != "udp") || map->ListenPort < 0)
      continue;
    // Only stream transports can be listened on: a "udp" map always fails here.
    Result<std::shared_ptr<TcpListener>> listener =
        map->Transport == "tcp"
            ? TcpListener::Listen(s.executor, "0.0.0.0", map->ListenPort)
            : Result<std::shared_ptr<TcpListener>>(Error(platform::Sprintf(
                  "listen %s: unknown network %s", map->Transport, map->Transport)));
    if (!listener) {
      trace::Error(listener.error().text());
      trace::Errorf("could not listen on port-map port %d", map->ListenPort);
      // One failure does not hold back the rest: if the second of three tcp maps finds its port
      // taken, two listeners open and one failure is returned.
      failures.push_back({*map, listener.error()});
      continue;
    }
    trace::Debug("added port repeater");
    s.portMapListeners.push_back(*listener);
    // The loop receives a copy of the map, since the configuration may change once its lock is
    // released.
    asio::co_spawn(s.executor, listenOnPort(pool, *listener, *map),
                   tunnel::LogTaskEnd("port map listener"));
  }
  return failures;
}

// Closing has to come before clearing: the accept loops hold their own pointers, so dropping these
// alone would leave the ports open.
void closePortMaps(State& s) {
  for (auto& l : s.portMapListeners) l->Close();
  s.portMapListeners.clear();
}

}  // namespace

std::vector<ListenFailure> Start(const std::shared_ptr<tunnel::ConnPool>& pool,
                                 const asio::any_io_executor& executor) {
  // The configuration lock comes first because callers of RefreshPortMaps already hold it when
  // that function takes the State mutex. The opposite order here could deadlock the two.
  std::lock_guard configLock(configurationMutex());
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.executor = executor;
  const auto& proxies = configuration().Proxies;
  // A port of zero or less means no SOCKS listener. If opening it fails, the error is only logged,
  // is absent from the returned list, and the port maps are still tried.
  if (proxies && proxies->Socks > 0) {
    auto listener = TcpListener::Listen(executor, "127.0.0.1", proxies->Socks);
    if (!listener) {
      trace::Error(listener.error().text());
    } else {
      s.socksListener = *listener;
      trace::Debugf("Starting SOCKS listener on port %d", proxies->Socks);
      asio::co_spawn(executor, listenForSocks(pool, *listener),
                     tunnel::LogTaskEnd("socks listener"));
    }
  }
  auto failures = startPortMapper(s, pool);
  // Kept even if no listener opened, so that RefreshPortMaps can try again later.
  s.connPool = pool;
  return failures;
}

// Harmless before Start or when called twice, as there is then nothing to close.
void Shutdown() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.socksListener) s.socksListener->Close();
  s.socksListener.reset();
  closePortMaps(s);
}

Result<void> RefreshPortMaps() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.connPool)
    return Error(
        "invalid state..  conn pool is nil, which means portmap pkg not initialized earlier");
  // The session that started the maps has ended: its pool carries no flow any more.
  if (s.connPool->IsStopped()) return Error("invalid state..  conn pool is released");
  // The old listeners go first, because an unchanged map needs its port free to be opened again.
  // The checks above come earlier still, so a refused refresh leaves the current listeners
  // running.
  closePortMaps(s);
  (void)startPortMapper(s, s.connPool);  // single maps' failures are logged only
  return ok();
}

std::vector<int> listeningPorts() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<int> ports{s.socksListener ? s.socksListener->Port() : 0};
  for (auto& l : s.portMapListeners) ports.push_back(l->Port());
  return ports;
}

// Unlike Shutdown, this drops the pool too, so RefreshPortMaps is refused until the next Start.
void resetForTests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.socksListener) s.socksListener->Close();
  s.socksListener.reset();
  closePortMaps(s);
  s.connPool.reset();
}

}  // namespace quelt::portmap
