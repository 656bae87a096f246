/*
 * Drives port mapping from both ends. The flow tests put a pipe under a connection pool and play
 * the relay by hand: they read the frames that ServeThroughSocks sends, answer the SOCKS5
 * handshake, and watch bytes and closing pass between client and flow. The last test starts real
 * listeners from the process-wide configuration and follows them through Start, RefreshPortMaps
 * and Shutdown. That state is shared by the whole process, so the test resets it before and after.
 */
#include "quelt/modules/portmap/portmap.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/net/tcp_listener.h"
#include "quelt/configuration.h"
#include "quelt/modules/portmap/socks_flow.h"
#include "support/run_async.h"
#include "support/spawned.h"
#include "tunnel/conn_pool.h"
#include "unit/tunnel/harness.h"

namespace quelt::portmap {
namespace {

using namespace tunnel::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::net::Stream;

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Holds a connection pool with one pooled connection whose far end is in the test's hands. The
// pool serves its side in a detached coroutine, so a test releases the pool when it is finished
// with it.
struct Rig {
  explicit Rig(asio::any_io_executor ex) : pool(tunnel::NewConnPool()) {
    Pipe p(ex);
    peer.emplace(p.second);
    asio::co_spawn(ex, pool->Pool(p.first, true), asio::detached);
  }
  std::shared_ptr<tunnel::ConnPool> pool;
  std::optional<FramePeer> peer;
};

TEST(SocksFlow, HandshakeOnTheFlowThenEveryByteReachesTheClientInOrder) {
  quelt::testing::RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Rig rig(ex);
    auto socks = connectToSocks(rig.pool);
    EXPECT_TRUE(socks);
    // A fatal gtest assertion contains a plain return, which a coroutine does not allow, so these
    // tests pair EXPECT with co_return.
    if (!socks) co_return;
    Pipe client(ex);
    // Runs beside the test: the handshake waits for answers that the test itself sends below.
    auto served = quelt::testing::Spawn(
        ex, ServeThroughSocks(std::move(*socks), client.first, "db.internal", 5432));

    auto hello = co_await rig.peer->next();
    EXPECT_TRUE(hello);
    if (!hello) co_return;
    EXPECT_EQ(hello->f.flowID, socksFlow().ID());
    // SOCKS version 5, one method offered, and that method is 0, no authentication.
    EXPECT_EQ(hello->payload(), text({5, 1, 0}));
    // Replies must carry the same connection and flow IDs as the hello to reach this flow.
    const auto conn = hello->f.connID, flow = hello->f.flowID;
    const std::string choice = text({5, 0});
    co_await rig.peer->send(Frame(tunnel::Data, conn, flow, choice));
    auto request = co_await rig.peer->next();
    EXPECT_TRUE(request);
    if (!request) co_return;
    // Version 5, command 1 (connect), a reserved zero, address type 3 (domain name), then the
    // name's length, 11 for db.internal. The name goes out unresolved, so resolving it is left to
    // the far side.
    Bytes want{5, 1, 0, 3, 11};
    for (char c : std::string("db.internal")) want.push_back(static_cast<std::uint8_t>(c));
    // The port in network byte order: 21 * 256 + 56 = 5432.
    want.insert(want.end(), {21, 56});
    EXPECT_EQ(request->payload(), text(want));
    // The reply and a server-first banner in one frame, more right behind it.
    const std::string reply = text({5, 0, 0, 1, 127, 0, 0, 1, 0, 22}) + "SSH-2.0-x\r\n";
    // The SOCKS reply takes the first 10 bytes of this frame. What follows belongs to the client
    // and would be lost if the handshake dropped the rest of its buffer.
    co_await rig.peer->send(Frame(tunnel::Data, conn, flow, reply));
    co_await rig.peer->send(Frame(tunnel::Data, conn, flow, "more"));
    // Eleven bytes of banner with its line end plus the four of the next frame make 15, with no
    // byte of the reply among them.
    EXPECT_EQ(co_await ReadN(client.second, 15), "SSH-2.0-x\r\nmore");

    const std::string ping = "ping";
    co_await asio::async_write(client.second, asio::buffer(ping), use_awaitable);
    auto up = co_await rig.peer->next();
    EXPECT_TRUE(up);
    if (!up) co_return;
    EXPECT_EQ(up->payload(), "ping");
    client.second.close();
    auto close = co_await rig.peer->next();
    EXPECT_TRUE(close);
    if (!close) co_return;
    EXPECT_EQ(close->f.option, tunnel::Close);
    auto result = co_await quelt::testing::Collect(served);
    // Collect wraps the flow's own result, so both layers are checked: that it finished, and that
    // it finished without error.
    EXPECT_TRUE(result && *result);
    rig.pool->Release();
  });
}

TEST(SocksFlow, RefusedHandshakeClosesClientAndFlow) {
  quelt::testing::RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Rig rig(ex);
    auto socks = connectToSocks(rig.pool);
    EXPECT_TRUE(socks);
    if (!socks) co_return;
    Pipe client(ex);
    auto served = quelt::testing::Spawn(
        ex, ServeThroughSocks(std::move(*socks), client.first, "10.0.0.7", 80));
    auto hello = co_await rig.peer->next();
    EXPECT_TRUE(hello);
    if (!hello) co_return;
    // Method 2 is user name and password, which the hello did not offer, so the handshake has to
    // fail.
    const std::string password = text({5, 2});
    co_await rig.peer->send(Frame(tunnel::Data, hello->f.connID, hello->f.flowID, password));
    auto result = co_await quelt::testing::Collect(served);
    EXPECT_TRUE(result && !*result);
    if (!result || *result) co_return;
    EXPECT_EQ(result->error().text(), "incompatible hello response from server");
    auto close = co_await rig.peer->next();
    EXPECT_TRUE(close);
    if (!close) co_return;
    EXPECT_EQ(close->f.option, tunnel::Close);
    EXPECT_TRUE(co_await EndsWithin(client.second, 1s));
    rig.pool->Release();

    // A new pool has no connection in it, so the failure comes at once and no handshake is begun.
    auto none = connectToSocks(tunnel::NewConnPool());
    EXPECT_FALSE(none);
    if (none) co_return;
    EXPECT_EQ(none.error().text(), "no relays available");
  });
}

TEST(PortMaps, ListenersFollowTheConfiguration) {
  quelt::testing::RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // Clears what earlier tests in the process left behind; the refusal below depends on no pool
    // having been set.
    resetConfiguration();
    resetForTests();
    auto refused = RefreshPortMaps();
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().text(),
              "invalid state..  conn pool is nil, which means portmap pkg not initialized earlier");

    auto map = [](std::string transport, int port) {
      auto m = std::make_shared<hubs::PortMap>();
      m->Transport = std::move(transport);
      m->ListenPort = port;
      m->Destination = "db.internal";
      m->DstPort = 5432;
      return m;
    };
    // Port 0 lets the system choose a number, and holding the listener open makes that number fail
    // for the map that asks for it.
    auto busy = platform::net::TcpListener::Listen(ex, "0.0.0.0", 0);
    EXPECT_TRUE(busy);
    if (!busy) co_return;
    const int busyPort = (*busy)->Port();
    {
      std::lock_guard lock(configurationMutex());
      configuration().Proxies = ProxiesConfig{0};
      // "udp" and a port in use fail to listen, "sctp" and a negative port are passed over.
      configuration().PortMaps = {map("tcp", 0), map("udp", 0), map("sctp", 0), map("tcp", -1),
                                  map("tcp", busyPort)};
    }
    auto pool = tunnel::NewConnPool();
    // Called after the block above has released the configuration mutex.
    auto failed = Start(pool, ex);
    // The maps left without a listener come back with their reasons, for the console.
    EXPECT_EQ(failed.size(), 2u);
    if (failed.size() != 2u) co_return;
    EXPECT_EQ(failed[0].map.Transport, "udp");
    EXPECT_EQ(failed[0].error.text(), "listen udp: unknown network udp");
    EXPECT_EQ(failed[1].map.ListenPort, busyPort);
    EXPECT_EQ(failed[1].map.Destination, "db.internal");
    EXPECT_TRUE(failed[1].error.text().starts_with(
        "listen tcp 0.0.0.0:" + std::to_string(busyPort) + ": bind: "))
        << failed[1].error.text();
    (*busy)->Close();
    // Of five maps two failed and two were passed over. The remaining one and the SOCKS proxy make
    // two entries, listed by configured port, here 0, not by the number the system chose.
    EXPECT_EQ(listeningPorts().size(), 2u);
    EXPECT_EQ(listeningPorts()[0], 0);
    {
      std::lock_guard lock(configurationMutex());
      configuration().PortMaps.push_back(map("tcp", 0));
      // Here the refresh runs with the configuration mutex held by the caller, as it does again
      // after Shutdown.
      EXPECT_TRUE(RefreshPortMaps());
    }
    EXPECT_EQ(listeningPorts().size(), 3u);
    Shutdown();
    EXPECT_EQ(listeningPorts().size(), 1u);
    pool->Release();
    // Held until the coroutine ends. Nothing is awaited after this line, so the coroutine is not
    // suspended while it owns the mutex.
    std::lock_guard lock(configurationMutex());
    EXPECT_FALSE(RefreshPortMaps());
    resetForTests();
    co_return;
  });
  resetConfiguration();
}

}  // namespace
}  // namespace quelt::portmap
