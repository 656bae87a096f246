/*
 * Checks the gateway's parser of a connection's first request, which yields the destination name,
 * the head to replay and the bytes behind it, and the start and stop of its resolver. Both work on
 * plain values here, with no traffic.
 */
#include "quelt/modules/resolver/gateway.h"

#include <gtest/gtest.h>

#include "support/run_async.h"

namespace quelt::resolver {
namespace {

TEST(Gateway, FirstRequestNamesTheDestinationAndReplaysWhatFollows) {
  struct Case {
    std::string bytes;
    std::string name;
    std::string host;  // the Host line that is replayed
    std::string extra;
  };
  // The port is dropped from name and Host line alike, and letter case is kept. Brackets go from
  // the name only: [::1]:8080 gives ::1, but replays as [::1].
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: shop.example:8080\r\nX: y\r\n\r\n", "shop.example",
       "Host: shop.example\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: SHOP.example\r\n\r\nGET /2 HTTP/1.1\r\nHost: other\r\n\r\n",
       "SHOP.example", "Host: SHOP.example\r\n", "GET /2 HTTP/1.1\r\nHost: other\r\n\r\n"},
      {"POST /p HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 4\r\n\r\nbody", "::1",
       "Host: [::1]\r\n", "body"},
      {"GET / HTTP/1.0\r\n\r\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto first = parseFirstRequest(c.bytes);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->name, c.name);
    EXPECT_EQ(first->extra, c.extra);
    if (!c.host.empty()) {
      // The line break in front ties the match to the start of a header line; the one ending
      // c.host makes a leftover port fail.
      EXPECT_NE(first->head.find("\r\n" + c.host), std::string::npos);
    }
    EXPECT_TRUE(first->head.ends_with("\r\n\r\n"));
  }
  auto first = parseFirstRequest("POST /p HTTP/1.1\r\nHost: a:1\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->head, "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n");

  auto twice = parseFirstRequest("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "two Host headers");
  // The chain's Host syntax; an absolute-form target's name decides, as in the chain.
  for (std::string host : {"a b", "a\tb", "\xff.test", "a/b", "a?b", "a#b", "user@a"}) {
    auto bad = parseFirstRequest("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_FALSE(bad) << host;
    EXPECT_EQ(bad.error().text(), "malformed Host header") << host;
  }
  auto absolute = parseFirstRequest("GET http://inner.test:81/x HTTP/1.1\r\nHost: outer\r\n\r\n");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->name, "inner.test");
  EXPECT_FALSE(parseFirstRequest("GET http://u@inner.test/ HTTP/1.1\r\nHost: outer\r\n\r\n"));
  EXPECT_FALSE(parseFirstRequest("NOT HTTP\r\n\r\n"));
  // Without the blank line the head is incomplete, which is an error too.
  EXPECT_FALSE(parseFirstRequest("GET / HTTP/1.1\r\nHost: a\r\n"));
}

TEST(Gateway, InitWithoutPortsOrPool) {
  quelt::testing::RunAsync([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto idle = std::make_shared<GatewayResolver>();
    // With both ports zero the missing pool is no error.
    EXPECT_TRUE(idle->Init(0, 0, nullptr, ex));
    EXPECT_FALSE(idle->hasPools());
    EXPECT_TRUE(idle->Release());
    auto noPool = std::make_shared<GatewayResolver>();
    auto refused = noPool->Init(0, 1, nullptr, ex);
    EXPECT_FALSE(refused);
    // ASSERT macros use a plain return, which a coroutine does not allow, so the test leaves by
    // hand before reading error() of a success.
    if (refused) co_return;
    EXPECT_EQ(refused.error().text(), "invalid (nil) connection pool");
    co_return;
  });
}

}  // namespace
}  // namespace quelt::resolver
