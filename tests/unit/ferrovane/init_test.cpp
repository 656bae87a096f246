/*
 * Checks how Init turns scheme, host and port into the base URL that Address returns, how an
 * environment variable overrides them, and what calls return when Init has not run. The client is
 * shared state, so Reset has to run between attempts.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ferrovane/client.h"
#include "support/run_async.h"

namespace quelt::ferrovane {
namespace {

struct ServiceEnv : ::testing::Test {
  // Cleared beforehand as well, because a value inherited from the shell would replace the URLs
  // the table expects.
  void SetUp() override { unsetenv("QUELT_SERVICE_URL"); }
  void TearDown() override {
    unsetenv("QUELT_SERVICE_URL");
    Reset();
  }
};

TEST_F(ServiceEnv, BaseUrlFromSchemeHostAndPort) {
  struct Case {
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* address;  // empty: refused with `error`
    const char* error;
  };
  // An empty scheme is derived from the port: 80 and 8080 give http, 443 gives https, and 8443 is
  // refused. With an explicit scheme, 8443 is accepted.
  const Case cases[] = {
      {"", "svc.test", 8080, "http://svc.test:8080", ""},
      {"", "svc.test", 80, "http://svc.test:80", ""},
      {"", "svc.test", 443, "https://svc.test:443", ""},
      {"https", "svc.test", 8443, "https://svc.test:8443", ""},
      {"", "svc.test", 8443, "", "cannot subsitute scheme with non-standard port"},
      {"https", "", 443, "", "host is not set"},
      {"https", "svc.test", 0, "", "port is not set"},
  };
  for (const auto& c : cases) {
    // Without this, the empty address expected after a refusal could be spoilt by the preceding
    // row's success.
    Reset();
    auto r = Init(c.scheme, c.host, c.port, false);
    if (*c.address) {
      ASSERT_TRUE(r) << c.port << ": " << r.error().text();
      EXPECT_EQ(Address(), c.address);
    } else {
      ASSERT_FALSE(r) << c.port;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(Address(), "");
    }
  }
}

TEST_F(ServiceEnv, EnvironmentReplacesTheBaseUrl) {
  setenv("QUELT_SERVICE_URL", "http://127.0.0.1:4567/", 1);
  ASSERT_TRUE(Init("https", "svc.test", 443, false));
  // The variable wins over valid arguments, and its trailing slash is dropped.
  EXPECT_EQ(Address(), "http://127.0.0.1:4567");

  setenv("QUELT_SERVICE_URL", "not a url", 1);
  // A malformed variable is an error; Init does not fall back to the arguments, though they would
  // do by themselves.
  auto r = Init("https", "svc.test", 443, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("QUELT_SERVICE_URL: ")) << r.error().text();
}

TEST_F(ServiceEnv, CallsBeforeInitFailInsteadOfCrashing) {
  testing::RunAsync([](auto) -> boost::asio::awaitable<void> {
    auto pong = co_await Ping();
    EXPECT_FALSE(pong);
    EXPECT_EQ(pong ? "" : pong.error().text(), "service API client is not initialised");
    auto ident = co_await CheckIdentAuth("t");
    EXPECT_TRUE(ident.error && !ident.reply);
  });
}

}  // namespace
}  // namespace quelt::ferrovane
