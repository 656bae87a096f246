/*
 * Checks how a tunnel connection turns stream writes into fixed-size frames, how closing ends it,
 * and how inbound payload reaches the local end. Apart from the id test, each test runs as a
 * coroutine that drives a Conn over an in-memory Pipe and watches the pipe's other end, through
 * FramePeer where frames are expected and as plain bytes where they are not. Where a local end is
 * needed, a second Pipe is attached with SetClient, and put delivers into it. FramePeer skips
 * keep-alives, so they cannot disturb the expected frame order.
 */
#include "tunnel/conn.h"

#include <gtest/gtest.h>

#include <set>

#include "harness.h"
#include "support/run_async.h"

namespace quelt::tunnel {
namespace {

using namespace testing;
using quelt::testing::RunAsync;

// An empty write still sends one frame, with no payload. Longer writes are cut at 4044 bytes, a
// 4096-byte frame less its 52-byte header, so 10,000 bytes leave as 4044 + 4044 + 1912, and one
// async_write_some reports the whole length.
TEST(Conn, WriteSendsWholeFramesOfAtMost4044Bytes) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe p(ex);
    FramePeer peer(p.second);
    auto conn = NewConn(p.first, 7, false);
    EXPECT_TRUE(conn->SetupAddress("10.1.2.3:5000"));
    Stream s(conn);
    struct Case {
      std::size_t n;
      std::vector<std::uint32_t> frames;
    };
    const Case cases[] = {
        {0, {0}}, {4043, {4043}}, {4044, {4044}}, {4045, {4044, 1}}, {10'000, {4044, 4044, 1912}}};
    for (const auto& c : cases) {
      std::string data(c.n, '\0');
      // The pattern repeats every 256 bytes, which does not divide 4044, so two full frames in the
      // wrong order would not compare equal.
      for (std::size_t i = 0; i < c.n; ++i) data[i] = static_cast<char>(i * 31 + c.n);
      auto n = co_await s.async_write_some(asio::buffer(data), use_awaitable);
      EXPECT_EQ(n, c.n);
      std::string got;
      for (auto expected : c.frames) {
        auto r = co_await peer.next();
        // A gtest ASSERT contains a plain return, which a coroutine may not have, so the test
        // leaves by co_return before r is dereferenced.
        if (!r) co_return;
        EXPECT_EQ(r->bytes.size(), frameSize);
        EXPECT_EQ(r->f.option, Data);
        EXPECT_EQ(r->f.version, frameVer2);
        EXPECT_EQ(r->f.ip, IPv4);
        EXPECT_EQ(r->f.flowID, 7u);
        EXPECT_EQ(r->f.connID, conn->ConnID());
        EXPECT_EQ(r->f.dataLen, expected) << c.n;
        got += r->payload();
      }
      EXPECT_TRUE(got == data) << c.n;
    }
  });
}

// Bytes a flow writes while the writer is still busy join the flow's last queued frame; a frame
// the writer took, another flow's frame or a header-only frame after it keep theirs apart, so
// every frame keeps its place.
TEST(Conn, WritesWhileTheWriterIsBusyFillUpTheFlowsLastQueuedFrame) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe relay(ex, frameSize);  // holds one frame: the writer's next write waits for the peer
    FramePeer peer(relay.second);
    auto dc = DataConn::New(relay.first);
    // Both connections share one DataConn and so one queue. They carry the same flow id, 7, and
    // differ in connection id, so keeping their bytes apart must go by the latter.
    auto a = std::make_shared<Conn>(dc, Stream(), 1, 7, false, std::weak_ptr<ConnPool>());
    auto b = std::make_shared<Conn>(dc, Stream(), 2, 7, false, std::weak_ptr<ConnPool>());
    // The parameters are taken by value so that the coroutine frame owns the text while
    // async_write reads from it.
    auto write = [](std::shared_ptr<Conn> c, std::string text) -> awaitable<void> {
      Stream s(c);
      co_await asio::async_write(s, asio::buffer(text), use_awaitable);
    };
    co_await write(a, "first");   // out at once: fills the pipe
    co_await write(a, "second");  // taken alone by the writer, which now waits
    // 5000 bytes make a full frame and one of 956, which then takes the y and z writes and reaches
    // 2956. That leaves room for 1088 more, so "c" is kept out by the "B" queued in between, not
    // by lack of space.
    co_await write(a, std::string(5000, 'x'));
    co_await write(a, std::string(1000, 'y'));
    co_await write(a, std::string(1000, 'z'));
    co_await write(b, "B");
    co_await write(a, "c");
    // This frame has no payload to extend, so "d" must start a new frame behind it, which "e" then
    // joins.
    EXPECT_TRUE(a->WriteFrame(ConnError));
    co_await write(a, "d");
    co_await write(a, "e");
    b->Close();
    struct Want {
      std::uint16_t option;
      std::uint64_t connID;
      std::string payload;
    };
    const Want want[] = {
        {Data, 1, "first"},
        {Data, 1, "second"},
        {Data, 1, std::string(4044, 'x')},
        {Data, 1, std::string(956, 'x') + std::string(1000, 'y') + std::string(1000, 'z')},
        {Data, 2, "B"},
        {Data, 1, "c"},
        {ConnError, 1, ""},
        {Data, 1, "de"},
        {Close, 2, ""}};
    // Nothing has been read until now. An earlier read would free the pipe and let the writer take
    // frames that later writes are meant to join.
    for (const auto& w : want) {
      auto r = co_await peer.next();
      if (!r) co_return;
      EXPECT_EQ(r->f.option, w.option);
      EXPECT_EQ(r->f.connID, w.connID);
      EXPECT_EQ(r->payload(), w.payload) << "frame of " << w.payload.size() << " bytes";
      bool padded = true;
      // Padding starts right behind the payload, at byte 54 for "de", and must still be zero in
      // frames that grew while queued.
      for (std::size_t i = frameHdrSize + r->f.dataLen; i < frameSize; ++i)
        padded = padded && r->bytes[i] == 0;
      EXPECT_TRUE(padded) << "bytes past the payload are not zero";
    }
    dc->close();
  });
}

TEST(Conn, CloseSendsOneFrameAndEndsTheFlow) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe p(ex);
    Pipe local(ex);
    FramePeer peer(p.second);
    auto conn = NewConn(p.first, 2, false);
    conn->SetClient(local.first);
    // Ready sends a Data frame without payload; reading it first makes the Close the next frame
    // due.
    EXPECT_TRUE(conn->Ready());
    auto ready = co_await peer.next();
    if (!ready) co_return;
    EXPECT_EQ(ready->f.option, Data);
    EXPECT_EQ(ready->f.dataLen, 0u);

    // A second Close must send nothing. If it did, its frame would arrive where the sentinel is
    // expected.
    conn->Close();
    conn->Close();
    EXPECT_TRUE(conn->IsClosed());
    EXPECT_TRUE(conn->WriteFrame(ConnError));  // sentinel: the next frame after the one Close
    auto close = co_await peer.next();
    auto sentinel = co_await peer.next();
    if (!close || !sentinel) co_return;
    EXPECT_EQ(close->f.option, Close);
    EXPECT_EQ(close->f.version, frameVer1);
    EXPECT_EQ(close->f.connID, conn->ConnID());
    EXPECT_EQ(sentinel->f.option, ConnError);

    Stream s(conn);
    // The tuple token returns the error as a value instead of throwing it, so the failed write and
    // read can both be inspected.
    auto [wec, wn] = co_await s.async_write_some(asio::buffer("x", 1), tuple);
    EXPECT_EQ(wec, asio::error::broken_pipe);  // writing to closed connection
    char buf[4];
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), tuple);
    EXPECT_EQ(rec, asio::error::eof);
    // Closing a framed connection also ends its local end and lets go of it, unlike the unframed
    // case below.
    EXPECT_TRUE(co_await EndsWithin(local.second, std::chrono::seconds(2)));
    EXPECT_FALSE(conn->GetClient());
  });
}

TEST(Conn, ReadWaitsForTheEndOfTheFlow) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe p(ex);
    auto conn = NewConn(p.first, 2, false);
    quelt::testing::CloseAfter(ex, Stream(conn));
    char buf[4];
    auto start = std::chrono::steady_clock::now();
    Stream flow(conn);
    auto [ec, n] = co_await flow.async_read_some(asio::buffer(buf), tuple);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
    // A read that returned eof at once would pass the two checks above; the elapsed time shows
    // that it stayed pending until the close.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  });
}

TEST(Conn, UnframedWritesRawBytesAndCloseLeavesTheLocalEndOpen) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe p(ex);
    Pipe local(ex);
    // With true as the last argument bytes pass without a header, so the peer reads exactly the 16
    // bytes written.
    auto conn = NewConn(p.first, 9, true);
    conn->SetClient(local.first);
    Stream flow(conn);
    co_await asio::async_write(flow, asio::buffer("GET / HTTP/1.1\r\n", 16), use_awaitable);
    EXPECT_EQ(co_await ReadN(p.second, 16), "GET / HTTP/1.1\r\n");
    conn->Close();
    EXPECT_TRUE(conn->IsClosed());
    EXPECT_TRUE(conn->GetClient());  // left open
    co_await asio::async_write(local.second, asio::buffer("ok", 2), use_awaitable);
    EXPECT_EQ(co_await ReadN(local.first, 2), "ok");
  });
}

TEST(Conn, AddressesAndDelivery) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe p(ex);
    auto conn = NewConn(p.first, 1, false);
    EXPECT_EQ(conn->GetIPAddress(), std::make_pair(std::string("::"), true));
    struct Case {
      const char* in;
      bool ok;
      bool v4, v6;
      const char* ip;
    };
    // The rows run in order on one connection, and each starts from the address the previous one
    // left. The last two expect the IPv6 address set by the second row, so reordering them changes
    // the expected values.
    const Case cases[] = {
        {"10.1.2.3:5000", true, true, false, "10.1.2.3"},
        {"[2001:db8::1]:443", true, false, true, "2001:db8::1"},
        {"example.com:80", true, false, true, "2001:db8::1"},  // not an IP: unchanged
        {"10.9.9.9", false, false, true, "2001:db8::1"},       // no port: error, unchanged
    };
    for (const auto& c : cases) {
      auto r = conn->SetupAddress(c.in);
      EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
      EXPECT_EQ(conn->IsIPv4(), c.v4) << c.in;
      EXPECT_EQ(conn->IsIPv6(), c.v6) << c.in;
      EXPECT_EQ(conn->GetIPAddress().first, c.ip) << c.in;
    }
    EXPECT_EQ(conn->SetupAddress("10.9.9.9").error().text(),
              "address 10.9.9.9: missing port in address");

    const std::uint8_t hi[] = {'h', 'i'};
    ConstBuffers payload(asio::buffer(hi));
    auto none = conn->put(payload);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().text(), "warning: underlying client connection is nil");
    }
    Pipe local(ex);
    conn->SetClient(local.first);
    ConstBuffers nothing;
    auto empty = conn->put(nothing);
    EXPECT_TRUE(empty);
    // This is the same payload object that was refused without a client; the refusal must have
    // left it whole for "hi" to arrive.
    auto two = conn->put(payload);
    EXPECT_TRUE(two);
    EXPECT_EQ(co_await ReadN(local.second, 2), "hi");
    EXPECT_EQ(conn->LocalAddr(), "pipe");
  });
}

// Payload the local end takes at once goes straight to it: only what it has no room for waits in
// the inbox, and what is put while bytes wait there queues behind them.
TEST(Conn, PayloadTheLocalEndTakesAtOnceSkipsTheInbox) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe relay(ex);
    auto dc = DataConn::New(relay.first);
    auto conn = std::make_shared<Conn>(dc, Stream(), 1, 7, false, std::weak_ptr<ConnPool>());
    Pipe local(ex, 16 * 1024);
    conn->SetClient(local.first);
    std::string bytes(40 * 1024, '\0');
    // The i / 251 term shifts the pattern as it goes on, so it does not simply repeat every 256
    // bytes and misplaced blocks show up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    struct Case {
      std::size_t from, n;
      bool held;  // the inbox holds bytes afterwards
    };
    // The local end has room for 16 KiB and nobody reads yet. The first 10 KiB fit; of the next 20
    // KiB, 6 fit and 14 wait; the single byte must then wait behind them.
    const Case cases[] = {
        {0, 10 * 1024, false}, {10 * 1024, 20 * 1024, true}, {30 * 1024, 1, true}};
    for (const auto& c : cases) {
      ConstBuffers payload(asio::buffer(bytes.data() + c.from, c.n));
      auto put = conn->put(payload);
      EXPECT_TRUE(put) << c.from;
      EXPECT_EQ(conn->waitingSince().has_value(), c.held) << c.from;
      EXPECT_EQ(dc->inboxes().holders().size(), c.held ? 1u : 0u) << c.from;
    }
    ConstBuffers rest(asio::buffer(bytes.data() + 30 * 1024 + 1, bytes.size() - 30 * 1024 - 1));
    EXPECT_TRUE(conn->put(rest));
    EXPECT_TRUE(co_await ReadN(local.second, bytes.size()) == bytes);
    // The last bytes can be readable before the inbox is marked empty, so this polls for up to
    // about 200 ms.
    for (int i = 0; i < 100 && conn->waitingSince(); ++i)
      co_await Sleep(std::chrono::milliseconds(2));
    EXPECT_TRUE(dc->inboxes().holders().empty());
    conn->Close();
    dc->close();
  });
}

TEST(Conn, ConnectionIdsAreBelow2To63Minus1AndVary) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = newConnID();
    EXPECT_LT(id, (std::uint64_t{1} << 63) - 1);
    seen.insert(id);
  }
  // Up to nine repeats in 1000 are tolerated; a constant or short-cycled id would fail.
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
}  // namespace quelt::tunnel
