/*
 * Tests how a running instance makes itself known through a loopback port. Acquire picks a port,
 * listens on it and records the number in the configuration file; Check connects to the recorded
 * port to learn whether something is there. The tests occupy or free ports to steer both, and the
 * fixture gives each test a fresh process-wide configuration whose file lies in a temporary
 * directory.
 */
#include "quelt/modules/process/instance_guard.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/net/dial.h"
#include "quelt/configuration.h"
#include "support/file_util.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace quelt::process {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quelt::testing::RunAsync;
using quelt::testing::TempDir;

// A loopback port on which something else listens for the life of the object.
struct TakenPort {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The number is free because the acceptor that held it is closed when p goes out of scope.
std::uint16_t freePort() {
  TakenPort p;
  return p.port();
}

int recordedPort(const std::filesystem::path& config) {
  auto j = nlohmann::json::parse(quelt::testing::ReadAll(config));
  return j.at("monitor").at("port").get<int>();
}

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfiguration();
    configuration().ConfigPath = (dir / "config.json").string();
  }
  void TearDown() override { resetConfiguration(); }
  void setMonitor(int port) { configuration().Monitor = MonitorConfig{port}; }

  TempDir dir;
};

TEST_F(InstanceGuardTest, CheckIsFalseWithoutARecordOrWithNothingListening) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    // No monitor entry at all is a normal "not running" and not an error; the dereference reads
    // the answer out of the result.
    EXPECT_FALSE(*co_await Check());
    setMonitor(0);
    EXPECT_FALSE(*co_await Check());
    setMonitor(freePort());
    EXPECT_FALSE(*co_await CheckWithWait());
  });
}

TEST_F(InstanceGuardTest, CheckSeesAnyProgramOnTheRecordedPort) {
  // This port is never accepted from. The system completes connections to a listening socket by
  // itself, which is enough for Check to say yes.
  TakenPort other;
  setMonitor(other.port());
  RunAsync([&](auto) -> asio::awaitable<void> { EXPECT_TRUE(*co_await Check()); });
}

TEST_F(InstanceGuardTest, AcquireRecordsTheListenerAndClosesVisitorsAfterOneSecond) {
  RunAsync([&](auto ex) -> asio::awaitable<void> {
    auto acquired = Acquire(ex);
    EXPECT_TRUE(acquired) << acquired.error().text();
    int port = recordedPort(configuration().ConfigPath);
    // The default choice of port falls within 30000 to 49999.
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(configuration().Monitor->Port, port);
    EXPECT_TRUE(*co_await Check());

    auto visitor = co_await platform::net::Dial("127.0.0.1", static_cast<std::uint16_t>(port));
    EXPECT_TRUE(visitor);
    auto started = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    // The end of the stream arrives in ec instead of being thrown, so the time can be measured
    // afterwards.
    co_await visitor->async_read_some(asio::buffer(&byte, 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
    auto held = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ec, asio::error::eof);
    // A little under the full second leaves room for the time between the accept and the start of
    // this clock.
    EXPECT_GE(held, std::chrono::milliseconds(900));
    EXPECT_LT(held, std::chrono::seconds(5));
  });
}

TEST_F(InstanceGuardTest, AcquireMovesPastTakenPortsAndGivesUpAfterTenTries) {
  TakenPort taken;
  std::uint16_t free = freePort();
  int calls = 0;
  asio::io_context ioc;
  // Calls one and two return the taken port and call three the free one, so exactly three calls
  // are expected.
  EXPECT_TRUE(Acquire(ioc.get_executor(), [&] { return ++calls < 3 ? taken.port() : free; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(recordedPort(configuration().ConfigPath), free);

  calls = 0;
  // A chooser that offers nothing but a taken port must end in an error after ten calls instead of
  // looping.
  auto r = Acquire(ioc.get_executor(), [&] {
    ++calls;
    return taken.port();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not port to listen on");
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(configuration().Monitor->Port, free);  // unchanged by the failure
}

TEST_F(InstanceGuardTest, ASaveErrorIsReturnedWithTheListenerLeftOpen) {
  configuration().ConfigPath = (dir / "missing" / "config.json").string();
  RunAsync([&](auto ex) -> asio::awaitable<void> {
    EXPECT_FALSE(Acquire(ex));
    // The listener was opened before the save failed, and the port is already in the configuration
    // in memory, so Check finds it.
    EXPECT_TRUE(*co_await Check());
  });
}

}  // namespace
}  // namespace quelt::process
