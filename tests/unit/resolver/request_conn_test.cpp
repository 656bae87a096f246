/*
 * Checks that a connection built from already consumed bytes and a live stream hands those bytes
 * out first, then reads and writes through the live stream.
 */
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
    // Two of the ten bytes are left, so this read returns only them although "live" is already
    // waiting.
    EXPECT_EQ(co_await ReadSome(conn, 4), "89");
    EXPECT_EQ(co_await ReadSome(conn, 4), "live");
    co_await Send(conn, "back");
    EXPECT_EQ(co_await ReadN(live.second, 4), "back");
  });
}

}  // namespace
}  // namespace quelt::resolver
