#include "hubs/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <string>

#include "platform/net/tcp_stream.h"
#include "support/http_test_server.h"
#include "support/run_async.h"

namespace quelt::hubs {
namespace {

namespace asio = boost::asio;
using platform::net::Stream;
using testing::ReadRequest;
using testing::TestServer;
using testing::WriteAll;

std::string frameBytes(char fill) {
  return std::string(4096, fill);
}

asio::awaitable<std::string> readExactly(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] =
      co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

TEST(NewClientWithAddr, ChecksTheAddress) {
  auto empty = Client::NewClientWithAddr("", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "address is invalid");
  EXPECT_FALSE(Client::NewClientWithAddr("no scheme", false));
  auto tls = Client::NewClientWithAddr("https://edge.test:8443", false);
  ASSERT_TRUE(tls);
  EXPECT_TRUE((*tls)->Tls());
  EXPECT_FALSE((*Client::NewClientWithAddr("http://edge.test", false))->Tls());
}

// The server's session cookie from Auth rides on pool/connect, and the frame bytes that the
// server sends together with the reply head are the first bytes of the data connection.
TEST(PoolConnect, HandsOverTheConnectionWithoutLosingFrameBytes) {
  testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::string poolCookie, poolMethod, fromClient;
    TestServer server(ex, [&](Stream s, int) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      while (auto req = co_await ReadRequest(s, buf)) {
        if (req->target() == "/api/v1.0/auth") {
          co_await WriteAll(s, testing::Reply(200, R"({"status":true,"poolSize":1})",
                                              "Set-Cookie: hub=abc; Path=/\r\n"));
          continue;
        }
        poolCookie = std::string((*req)[boost::beast::http::field::cookie]);
        poolMethod = std::string(req->method_string());
        co_await WriteAll(s, "HTTP/1.1 200 OK\r\n\r\n" + frameBytes('F'));
        fromClient = co_await readExactly(s, 4096);
        co_return;
      }
    });
    auto client =
        Client::NewClientWithAddr("http://127.0.0.1:" + std::to_string(server.port()), false);
    EXPECT_FALSE((co_await (*client)->Auth("k", "v", "linux", "amd64", false)).error);
    auto conn = co_await (*client)->PoolConnect();
    if (!conn) ADD_FAILURE() << conn.error().text();
    EXPECT_EQ(co_await readExactly(*conn, 4096), frameBytes('F'));
    co_await WriteAll(*conn, frameBytes('C'));
    for (int i = 0; i < 100 && fromClient.empty(); ++i)
      co_await asio::steady_timer(ex, std::chrono::milliseconds(10))
          .async_wait(asio::use_awaitable);
    EXPECT_EQ(fromClient, frameBytes('C'));
    EXPECT_EQ(poolCookie, "hub=abc");
    EXPECT_EQ(poolMethod, "GET");
    conn->close();
  });
}

TEST(PoolConnect, RefusalClosesTheConnectionAndReturnsTheSentinel) {
  testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::atomic<bool> sawEof{false};
    TestServer server(ex, [&](Stream s, int) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      if (!co_await ReadRequest(s, buf)) co_return;
      co_await WriteAll(s, testing::Reply(403, "pool is full\n"));
      char byte;
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      sawEof = ec && n == 0;
    });
    auto client =
        Client::NewClientWithAddr("http://127.0.0.1:" + std::to_string(server.port()), false);
    auto conn = co_await (*client)->PoolConnect();
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_TRUE(IsMaxPoolConnErr(conn.error())) << conn.error().text();
    }
    for (int i = 0; i < 100 && !sawEof; ++i)
      co_await asio::steady_timer(ex, std::chrono::milliseconds(10))
          .async_wait(asio::use_awaitable);
    EXPECT_TRUE(sawEof);
  });
}

// A host given with its own port is dialled there, IPv6 literals included.
TEST(PoolConnect, DialsTheServerHostsOwnPortOverIpv6) {
  testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acceptor(ex);
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) co_return;  // no IPv6 loopback on this machine
    acceptor.listen();
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        ex,
        [&acceptor]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          Stream s = platform::net::MakeTcpStream(std::move(socket));
          boost::beast::flat_buffer buf;
          if (co_await ReadRequest(s, buf)) co_await WriteAll(s, "HTTP/1.1 200 OK\r\n\r\n");
        },
        asio::detached);
    auto client = Client::NewClientWithAddr("http://[::1]:" + std::to_string(port), false);
    auto conn = co_await (*client)->PoolConnect();
    if (!conn)
      ADD_FAILURE() << conn.error().text();
    else
      conn->close();
  });
}

}  // namespace
}  // namespace quelt::hubs
