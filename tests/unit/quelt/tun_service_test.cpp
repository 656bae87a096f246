/*
 * Checks how the global tunnel service session is obtained, shared, closed and obtained again,
 * against a small HTTP server run on the test's own executor. Each test points the global
 * configuration at an address and calls GetTunService; the first two then compare the returned
 * client, error and login reply with the requests the server recorded. Session and configuration
 * outlive a single test, so the fixture resets both, and the tests that log in also reset the
 * service before their coroutine ends.
 */
#include "quelt/tun_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "quelt/configuration.h"
#include "support/http_test_server.h"
#include "support/run_async.h"

namespace quelt {
namespace {

namespace asio = boost::asio;
using platform::net::Stream;

// A server API that logs in slowly (so concurrent callers overlap) and records what it got.
struct FakeHub {
  explicit FakeHub(asio::any_io_executor ex)
      : server(ex, [this](Stream s, int) { return serve(s); }) {}

  // Answers requests on one connection until no further request can be read or a write fails. A
  // path it does not know still gets a 200, with an empty body.
  asio::awaitable<void> serve(Stream s) {
    boost::beast::flat_buffer buf;
    while (auto req = co_await testing::ReadRequest(s, buf)) {
      const std::string target(req->target());
      std::string body;
      if (target == "/api/v1.0/auth") {
        {
          // The inner block releases the mutex before the wait below; held across a suspension, it
          // could block other connections or be unlocked on a different thread.
          std::lock_guard lock(mu);
          authBodies.push_back(req->body());
        }
        asio::steady_timer delay(s.get_executor(), std::chrono::milliseconds(150));
        co_await delay.async_wait(asio::use_awaitable);
        // A refusal is still an HTTP 200; only the status field in the JSON tells it from a
        // success.
        body = refuse ? R"({"status":false,"message":"invalid authentication key","poolSize":0})"
                      : R"({"status":true,"message":"","poolSize":3,"previous":null})";
      } else if (target == "/api/v1.0/logout") {
        ++logouts;
        body = R"({"status":true,"message":"","error":""})";
      }
      if (!co_await testing::WriteAll(s, testing::Reply(200, body))) co_return;
    }
  }

  int auths() {
    std::lock_guard lock(mu);
    return static_cast<int>(authBodies.size());
  }

  std::mutex mu;
  std::vector<std::string> authBodies;
  std::atomic<int> logouts{0};
  std::atomic<bool> refuse{false};
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  testing::TestServer server;
};

struct TunServiceTest : ::testing::Test {
  void SetUp() override { ResetTunService(); }
  void TearDown() override {
    ResetTunService();
    resetConfiguration();
  }
  static void configure(uint16_t port) {
    resetConfiguration();
    Configuration& c = configuration();
    c.Testing = true;
    c.ServerHost = "127.0.0.1:" + std::to_string(port);
    c.ServerKey = "the-key";
    c.Version = "v1.2.3";
  }
};

TEST_F(TunServiceTest, ConcurrentCallersShareOneLogin) {
  testing::RunAsync(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        FakeHub hub(ex);
        configure(hub.server.port());
        constexpr int callers = 8;
        // Each coroutine writes only its own slot, so the vector needs no lock, and done is raised
        // after that write.
        std::vector<TunService> got(callers);
        std::atomic<int> done{0};
        for (int i = 0; i < callers; ++i)
          asio::co_spawn(
              ex,
              [&got, &done, i]() -> asio::awaitable<void> {
                got[i] = co_await GetTunService();
                ++done;
              },
              asio::detached);
        // Waiting on a timer leaves the executor free to run the callers. The loop also keeps got
        // and done alive while the coroutines refer to them.
        while (done < callers)
          co_await asio::steady_timer(ex, std::chrono::milliseconds(10))
              .async_wait(asio::use_awaitable);

        EXPECT_EQ(hub.auths(), 1);
        EXPECT_EQ(
            hub.authBodies.at(0),
            R"({"key":"the-key","version":"v1.2.3","os":"linux","arch":"amd64","updated":false})"
            "\n");
        // Only the caller whose request did the login receives the reply; the other seven get just
        // the client.
        int withReply = 0;
        for (const auto& s : got) {
          EXPECT_FALSE(s.error);
          EXPECT_EQ(s.client, got[0].client);
          withReply += s.auth ? 1 : 0;
        }
        EXPECT_EQ(withReply, 1);
        // The 3 is the poolSize from the server's login reply.
        EXPECT_EQ(GetTunMaxPool(), 3);

        co_await CloseTunService();
        EXPECT_EQ(hub.logouts, 1);
        auto again = co_await GetTunService();
        EXPECT_TRUE(again.auth);
        EXPECT_NE(again.client, got[0].client);
        EXPECT_EQ(hub.auths(), 2);
        ResetTunService();  // its connections belong to this test's io_context
      },
      4);
}

TEST_F(TunServiceTest, RefusedLoginLeavesNoSessionAndIsRetried) {
  testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeHub hub(ex);
    configure(hub.server.port());
    hub.refuse = true;
    auto refused = co_await GetTunService();
    EXPECT_FALSE(refused.client);
    EXPECT_EQ(refused.error.value_or(Error()).text(), "invalid authentication key");
    EXPECT_TRUE(refused.auth && !refused.auth->Status);

    co_await CloseTunService();  // nothing to log out of
    EXPECT_EQ(hub.logouts, 0);

    hub.refuse = false;
    auto accepted = co_await GetTunService();
    EXPECT_TRUE(accepted.client && !accepted.error);
    // One refused and one accepted login make 2; the call after this reuses the session, so the
    // count stays there.
    EXPECT_EQ(hub.auths(), 2);
    auto same = co_await GetTunService();
    EXPECT_EQ(same.client, accepted.client);
    EXPECT_FALSE(same.auth);
    EXPECT_EQ(hub.auths(), 2);
    ResetTunService();
  });
}

TEST_F(TunServiceTest, UnreachableServerIsAnErrorNotAHang) {
  testing::RunAsync([](asio::any_io_executor) -> asio::awaitable<void> {
    configure(1);  // nothing listens on port 1
    auto r = co_await GetTunService();
    EXPECT_FALSE(r.client);
    EXPECT_TRUE(r.error && !r.auth);
  });
}

}  // namespace
}  // namespace quelt
