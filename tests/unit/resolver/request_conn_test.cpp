#include "quelt/modules/resolver/request_conn.h"

#include "rig.h"

namespace quelt::resolver {
namespace {

using namespace testing;

awaitable<std::string> ReadSome(Stream s, std::size_t max) {
  std::string out(max, '\0');
  auto [ec, n] = co_await s.async_read_some(asio::buffer(out), tuple);
  out.resize(ec ? 0 : n);
  co_return out;
}

TEST(RequestConn, ConsumedBytesComeFirstInPiecesThenTheLiveConnection) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe live(ex);
    auto conn = newRequestConnWithBytes(live.first, "0123456789");
    co_await Send(live.second, "live");
    EXPECT_EQ(co_await ReadSome(conn, 4), "0123");
    EXPECT_EQ(co_await ReadSome(conn, 4), "4567");
    EXPECT_EQ(co_await ReadSome(conn, 4), "89");
    EXPECT_EQ(co_await ReadSome(conn, 4), "live");
    co_await Send(conn, "back");
    EXPECT_EQ(co_await ReadN(live.second, 4), "back");
  });
}

TEST(RequestConn, ParsedRequestIsReplayedBeforeTheLiveConnection) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    struct Case {
      std::int64_t length;
      std::string want;
    } cases[] = {
        {4,
         "POST /p%20q?x=1 HTTP/1.1\r\nHost: site.test\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n"
         "body"},
        {-1,
         "POST /p%20q?x=1 HTTP/1.1\r\nHost: site.test\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n"
         "\r\n4\r\nbody\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
      Pipe live(ex);
      auto request = std::make_shared<platform::http::Request>();
      request->method = "POST";
      EXPECT_TRUE(platform::http::ParseRequestTarget(*request, "/p%20q?x=1"));
      request->host = "site.test";
      request->header.insert("X-A", "1");
      request->header.insert("Content-Length", "4");
      request->contentLength = c.length;
      request->body = platform::http::StringBody("body");
      auto conn = newRequestConn(live.first, request);
      if (!conn) co_return;
      co_await Send(live.second, "after");
      EXPECT_EQ(co_await ReadN(*conn, c.want.size()), c.want);
      EXPECT_EQ(co_await ReadN(*conn, 5), "after");
    }
  });
}

}  // namespace
}  // namespace quelt::resolver
