#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "harness.h"
#include "platform/error_log.h"
#include "platform/net/tcp_stream.h"
#include "support/run_async.h"
#include "tunnel/backlog.h"
#include "tunnel/conn_pool.h"
#include "tunnel/relay_conn.h"

namespace quelt::tunnel {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using quelt::testing::RunAsync;

// A pool with one resolver and `n` data connections whose far ends the test drives.
struct PoolRig {
  PoolRig(asio::any_io_executor ex, int n) : resolver(std::make_shared<PipeResolver>()) {
    pool = NewConnPool(resolver);
    for (int i = 0; i < n; ++i) {
      Pipe p(ex);
      peers.emplace_back(p.second);
      asio::co_spawn(ex, pool->Pool(p.first, true), asio::detached);
    }
  }
  std::shared_ptr<PipeResolver> resolver;
  std::shared_ptr<ConnPool> pool;
  std::vector<FramePeer> peers;
};

TEST(Pool, FramesByTypeAndConnectionId) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    PoolRig rig(ex, 1);
    auto& peer = rig.peers[0];
    auto& res = *rig.resolver;

    // An unknown id with no payload opens the flow and delivers nothing.
    co_await peer.send(Frame(Data, 10, 99));
    co_await peer.send(Frame(Data, 10, 99, "hi"));
    // Close and ConnError for unknown ids, keep-alives and other types change nothing.
    for (auto type : {Close, ConnError}) co_await peer.send(Frame(type, 77, 99));
    for (std::uint16_t type : {KeepAlive, Hello, Ready, RelayRequest, std::uint16_t{999}})
      co_await peer.send(Frame(type, 10, 99, "zz"));
    co_await peer.send(Frame(Data, 10, 99, "!"));
    if (res.count() != 1) co_await Sleep(50ms);
    EXPECT_EQ(res.count(), 1u);
    if (res.count() != 1) co_return;
    EXPECT_EQ((co_await res.wait(0)).flowID, 99u);
    EXPECT_EQ(co_await ReadN((co_await res.wait(0)).local, 3), "hi!");
    EXPECT_EQ(rig.pool->flowCount(), 1u);

    // The server's Close ends the flow: the client answers with its own Close.
    co_await peer.send(Frame(Close, 10, 99));
    auto answer = co_await peer.next();
    if (!answer) co_return;
    EXPECT_EQ(answer->f.option, Close);
    EXPECT_EQ(answer->f.connID, 10u);
    EXPECT_TRUE(co_await EndsWithin((co_await res.wait(0)).local, 2s));
    EXPECT_EQ(rig.pool->flowCount(), 0u);

    // A Data frame for the removed id opens a new flow; ConnError marks and ends it.
    co_await peer.send(Frame(Data, 10, 99, "again"));
    EXPECT_EQ(co_await ReadN((co_await res.wait(1)).local, 5), "again");
    auto second = (co_await res.wait(1)).conn;
    co_await peer.send(Frame(ConnError, 10, 99));
    auto close = co_await peer.next();
    if (!close) co_return;
    EXPECT_EQ(close->f.option, Close);
    EXPECT_TRUE(second->ConnectionError());
    EXPECT_TRUE(second->IsClosed());
    EXPECT_EQ(rig.pool->flowCount(), 0u);
    rig.pool->Release();
  });
}

TEST(Pool, ALongRunOfOneFlowsFramesArrivesWholeAndInOrder) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // Over TCP one read of the frame reader takes far more frames than a pipe holds.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket near(ex);
    co_await near.async_connect(acceptor.local_endpoint(), use_awaitable);
    auto far = co_await acceptor.async_accept(use_awaitable);
    auto resolver = std::make_shared<PipeResolver>();
    auto pool = NewConnPool(resolver);
    asio::co_spawn(ex, pool->Pool(platform::net::MakeTcpStream(std::move(near)), true),
                   asio::detached);
    FramePeer peer(platform::net::MakeTcpStream(std::move(far)));

    std::string sent;
    std::vector<std::uint8_t> wire;
    for (int i = 0; i < 300; ++i) {
      std::string payload(maxPayload, static_cast<char>('a' + i % 26));
      payload[0] = static_cast<char>(i);
      sent += payload;
      auto bytes = Frame(Data, 10, 99, payload).bytes();
      wire.insert(wire.end(), bytes->begin(), bytes->end());
    }
    // The peer then hangs up, which ends the flow: a lost byte shows as a short read.
    asio::co_spawn(
        ex,
        [](FramePeer& peer, std::vector<std::uint8_t> wire) -> awaitable<void> {
          co_await peer.sendRaw(std::move(wire));
          peer.stream.close();
        }(peer, std::move(wire)),
        asio::detached);
    auto local = (co_await resolver->wait(0)).local;
    auto got = co_await ReadN(local, sent.size());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "payload bytes lost or out of order";
    pool->Release();
  });
}

TEST(Pool, FailingResolverDropsTheFrameAndALaterFrameTriesAgain) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    PoolRig rig(ex, 1);
    rig.resolver->fail = true;
    co_await rig.peers[0].send(Frame(Data, 5, 1, "lost"));
    co_await Sleep(20ms);
    EXPECT_EQ(rig.pool->flowCount(), 0u);
    rig.resolver->fail = false;
    co_await rig.peers[0].send(Frame(Data, 5, 1, "kept"));
    co_await Sleep(20ms);
    EXPECT_EQ(rig.pool->flowCount(), 1u);
    if (rig.resolver->count() == 1) {
      EXPECT_EQ(co_await ReadN((co_await rig.resolver->wait(0)).local, 4), "kept");
    }

    // Without a resolver every inbound flow is dropped.
    auto bare = NewConnPool();
    Pipe p(ex);
    FramePeer peer(p.second);
    co_await bare->Pool(p.first, true);
    co_await peer.send(Frame(Data, 5, 1, "x"));
    co_await Sleep(20ms);
    EXPECT_EQ(bare->flowCount(), 0u);
    bare->Release();
    rig.pool->Release();
  });
}

TEST(Pool, KeepAliveAtOnceThenEveryInterval) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto pool = NewConnPool();
    pool->setKeepAliveInterval(150ms);
    Pipe p(ex);
    FramePeer peer(p.second);
    auto start = std::chrono::steady_clock::now();
    co_await pool->Pool(p.first, true);
    auto first = co_await peer.next(true);
    auto t1 = std::chrono::steady_clock::now() - start;
    auto second = co_await peer.next(true);
    auto t2 = std::chrono::steady_clock::now() - start;
    if (!first || !second) co_return;
    std::vector<std::uint8_t> expected(frameSize, 0);
    expected[1] = 1;
    expected[3] = 2;
    EXPECT_EQ(first->bytes, expected);
    EXPECT_LT(t1, 100ms);
    EXPECT_GE(t2, 140ms);
    pool->Release();
  });
}

TEST(Pool, RelayRoundRobinAndRelease) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto empty = NewConnPool();
    auto none = empty->Relay(1, Stream());
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().text(), "no relays available");
    }

    PoolRig rig(ex, 3);
    co_await Sleep(10ms);
    EXPECT_EQ(rig.pool->PoolSize(), 3);
    auto dcs = rig.pool->dataConns();
    std::vector<Pipe> locals;
    for (int i = 0; i < 4; ++i) {
      locals.emplace_back(ex);
      auto conn = rig.pool->Relay(42, locals.back().first);
      if (!conn) co_return;
      EXPECT_EQ((*conn)->relay(), dcs[i % 3]) << i;
      EXPECT_EQ((*conn)->GetClient(), locals.back().first);
    }
    EXPECT_EQ(rig.pool->flowCount(), 4u);

    // The first write of an outbound flow is what opens it on the far side.
    Stream first(rig.pool->Relay(42, Stream()).value());
    co_await asio::async_write(first, asio::buffer("go", 2), use_awaitable);
    auto frame = co_await rig.peers[1].next();
    if (frame) {
      EXPECT_EQ(frame->payload(), "go");
    }

    rig.pool->Release();
    EXPECT_TRUE(rig.pool->IsStopped());
    EXPECT_EQ(rig.pool->flowCount(), 0u);
    for (auto& l : locals) EXPECT_TRUE(co_await EndsWithin(l.second, 2s));
    for (int i = 0; i < 50 && rig.pool->PoolSize() > 0; ++i) co_await Sleep(10ms);
    EXPECT_EQ(rig.pool->PoolSize(), 0);
  });
}

TEST(Pool, LocallyClosedFlowDropsLateDataUntilTheServersClose) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    PoolRig rig(ex, 1);
    auto& peer = rig.peers[0];
    co_await peer.send(Frame(Data, 10, 1, "a"));
    EXPECT_EQ(co_await ReadN((co_await rig.resolver->wait(0)).local, 1), "a");
    (co_await rig.resolver->wait(0)).conn->Close();
    auto ours = co_await peer.next();
    if (ours) {
      EXPECT_EQ(ours->f.option, Close);
    }

    co_await peer.send(Frame(Data, 10, 1, "late"));
    co_await peer.send(Frame(Close, 10, 1));
    co_await peer.send(Frame(Data, 10, 1, "new"));
    for (int i = 0; i < 50 && rig.resolver->count() < 2; ++i) co_await Sleep(5ms);
    EXPECT_EQ(rig.resolver->count(), 2u);  // the late frame opened nothing
    if (rig.resolver->count() == 2) {
      EXPECT_EQ(co_await ReadN((co_await rig.resolver->wait(1)).local, 3), "new");
    }
    // No second Close went out for the already closed flow.
    (co_await rig.resolver->wait(1)).conn->Close();
    auto next = co_await peer.next();
    if (next) {
      EXPECT_EQ(next->f.connID, 10u);
    }
    if (next) {
      EXPECT_EQ(next->f.option, Close);
    }
    rig.pool->Release();
  });
}

TEST(Pool, GarbageAndALostDataConnectionCostOnlyThatConnection) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    PoolRig rig(ex, 2);
    co_await rig.peers[0].send(Frame(Data, 1, 1, "one"));
    co_await rig.peers[1].send(Frame(Data, 2, 1, "two"));
    for (int i = 0; i < 50 && rig.resolver->count() < 2; ++i) co_await Sleep(5ms);
    if (rig.resolver->count() < 2) co_return;

    // Frames that do not decode are skipped.
    std::vector<std::uint8_t> bad(frameSize, 0xFF);
    co_await rig.peers[1].sendRaw(bad);
    co_await rig.peers[1].send(Frame(Data, 2, 1, "!"));

    // Half a frame, then the peer goes away: that data connection and its flows end.
    co_await rig.peers[0].sendRaw(std::vector<std::uint8_t>(1000, 0));
    rig.peers[0].stream.close();
    auto one = (co_await rig.resolver->wait(0)).local;
    EXPECT_EQ(co_await ReadN(one, 3), "one");
    EXPECT_TRUE(co_await EndsWithin(one, 2s));
    for (int i = 0; i < 50 && rig.pool->PoolSize() > 1; ++i) co_await Sleep(5ms);
    EXPECT_EQ(rig.pool->PoolSize(), 1);
    EXPECT_EQ(co_await ReadN((co_await rig.resolver->wait(1)).local, 4), "two!");
    EXPECT_EQ(rig.pool->flowCount(), 1u);
    rig.pool->Release();
  });
}

// Answers every inbound flow as the root resolver answers an unknown flow id (Close) or a port
// rule a refused dial (ConnError, then Close), and fails.
class AnsweringResolver : public Resolver {
 public:
  explicit AnsweringResolver(bool connError) : connError(connError) {}
  asio::awaitable<Result<void>> Resolve(std::uint64_t, std::shared_ptr<Conn> conn) override {
    ++calls;
    if (connError) (void)conn->WriteFrame(ConnError);
    conn->Close();
    co_return Error("refused");
  }
  const bool connError;
  std::atomic<int> calls{0};
};

// The types of the next `n` frames from the peer.
awaitable<std::vector<std::uint16_t>> NextTypes(FramePeer& peer, std::size_t n) {
  std::vector<std::uint16_t> types;
  while (types.size() < n) {
    auto f = co_await peer.next();
    if (!f) break;
    types.push_back(f->f.option);
  }
  co_return types;
}

TEST(Pool, AFlowItsResolverAnsweredIsNotResolvedAgain) {
  for (bool connError : {false, true}) {
    RunAsync([connError](asio::any_io_executor ex) -> awaitable<void> {
      auto resolver = std::make_shared<AnsweringResolver>(connError);
      auto pool = NewConnPool(resolver);
      Pipe p(ex);
      FramePeer peer(p.second);
      co_await pool->Pool(p.first, true);
      const std::vector<std::uint16_t> answer = connError
                                                    ? std::vector<std::uint16_t>{ConnError, Close}
                                                    : std::vector<std::uint16_t>{Close};

      // Five frames of one flow: one answer; the later frames find its tombstone.
      for (int i = 0; i < 5; ++i) co_await peer.send(Frame(Data, 7, 1, "x"));
      EXPECT_EQ(co_await NextTypes(peer, answer.size()), answer) << connError;
      // The server's Close ends the tombstone without a second Close; the id may then open anew.
      co_await peer.send(Frame(Close, 7, 1));
      co_await peer.send(Frame(Data, 7, 1, "y"));
      EXPECT_EQ(co_await NextTypes(peer, answer.size()), answer) << connError;
      EXPECT_EQ(resolver->calls.load(), 2) << connError;
      EXPECT_EQ(pool->flowCount(), 0u);  // a flow that never opened takes no table entry
      pool->Release();
    });
  }
}

// Sends Data frames for `count` new flows, one after the other.
awaitable<void> SendNewFlows(std::shared_ptr<FramePeer> peer, int count,
                             std::shared_ptr<std::atomic<int>> sent) {
  for (int i = 0; i < count; ++i) {
    co_await peer->send(Frame(Data, 1000 + i, 1, "x"));
    ++*sent;
  }
}

TEST(Pool, APeerThatStopsReadingIsReadNoFurtherThanTheQueueBound) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    constexpr int flows = 5000;
    auto pool = NewConnPool(std::make_shared<AnsweringResolver>(false));
    Pipe p(ex);
    auto peer = std::make_shared<FramePeer>(p.second);
    co_await pool->Pool(p.first, true);
    auto sent = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(ex, SendNewFlows(peer, flows, sent), asio::detached);

    // The peer reads nothing: its frames are answered until the queue is full, then not read.
    co_await Sleep(300ms);
    auto dcs = pool->dataConns();
    if (dcs.size() != 1) co_return;
    EXPECT_LE(dcs[0]->queuedFrames(), DataConn::kRingFrames + DataConn::kReplyBacklog + 16);
    EXPECT_LT(sent->load(), flows);

    // Once it reads again every frame is answered, in order.
    int closes = 0;
    std::uint64_t expect = 1000;
    while (closes < flows) {
      auto f = co_await peer->next();
      if (!f) break;
      EXPECT_EQ(f->f.option, Close);
      EXPECT_EQ(f->f.connID, expect++);
      ++closes;
    }
    EXPECT_EQ(closes, flows);
    EXPECT_EQ(pool->PoolSize(), 1);
    pool->Release();
  });
}

TEST(Pool, AWriteThatMakesNoProgressClosesTheDataConnection) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    auto pool = NewConnPool();
    pool->setKeepAliveInterval(2ms);  // keep-alives alone fill what the peer does not read
    pool->setWriteStallLimit(200ms);
    Pipe p(ex);
    auto start = std::chrono::steady_clock::now();
    co_await pool->Pool(p.first, true);
    for (int i = 0; i < 300 && pool->PoolSize() > 0; ++i) co_await Sleep(10ms);
    EXPECT_EQ(pool->PoolSize(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // What was buffered can still be read, then the stream ends.
    FramePeer peer(p.second);
    int frames = 0;
    while (co_await peer.next(true)) ++frames;
    EXPECT_GE(frames, 16);
    pool->Release();
  });
}

TEST(Pool, OutOfStepIsJudgedByWhatCannotBeAFrame) {
  auto keepAlives = [](int n, std::uint8_t version) {
    std::vector<frame> frames(n, Frame(KeepAlive, 0, 0));
    for (auto& f : frames) f.version = version;
    return frames;
  };
  auto typed = [](int n, std::uint16_t type) {
    std::vector<frame> frames(n, Frame(Data, 9, 1));
    for (auto& f : frames) f.option = type;
    return frames;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stray;  // bytes before the frames
    int badFrames;                    // whole frames of 0xFF bytes (lengths past the frame)
    std::vector<frame> frames;        // then these, then Data "ok" for flow 3
    bool closed;
  };
  const std::vector<Case> cases = {
      {"seven bad frames are skipped", {}, 7, keepAlives(8, frameVer1), false},
      {"eight in a row close it", {}, 8, keepAlives(8, frameVer1), true},
      {"any version is a frame", {}, 0, keepAlives(8, 3), false},
      {"known types the client ignores", {}, 0, typed(8, Hello), false},
      {"eight of an unknown type", {}, 0, typed(8, 77), true},
      {"eight all-zero headers", std::vector<std::uint8_t>(8 * frameSize, 0), 0, {}, true},
      {"stray bytes, then one keep-alive", std::vector<std::uint8_t>(1000, 0), 0,
       keepAlives(1, frameVer1), true},
      {"a keep-alive across two windows", std::vector<std::uint8_t>(frameSize - 20, 0), 0,
       keepAlives(2, frameVer1), true},
  };
  for (const auto& c : cases) {
    RunAsync([&c](asio::any_io_executor ex) -> awaitable<void> {
      PoolRig rig(ex, 1);
      auto& peer = rig.peers[0];
      std::vector<std::uint8_t> bytes = c.stray;
      bytes.resize(bytes.size() + c.badFrames * frameSize, 0xFF);
      auto append = [&bytes](const frame& f) {
        auto b = f.bytes();
        bytes.insert(bytes.end(), b->begin(), b->end());
      };
      for (const auto& f : c.frames) append(f);
      auto data = Frame(Data, 3, 1, "ok");
      data.version = 7;
      append(data);
      // A closed connection may refuse the tail of it.
      co_await asio::async_write(peer.stream, asio::buffer(bytes), tuple);
      if (c.closed) {
        for (int i = 0; i < 200 && rig.pool->PoolSize() > 0; ++i) co_await Sleep(5ms);
        EXPECT_EQ(rig.pool->PoolSize(), 0) << c.name;
        EXPECT_EQ(rig.resolver->count(), 0u) << c.name;
      } else {
        EXPECT_EQ(co_await ReadN((co_await rig.resolver->wait(0)).local, 2), "ok") << c.name;
        EXPECT_EQ(rig.pool->PoolSize(), 1) << c.name;
      }
      rig.pool->Release();
    });
  }
}

TEST(RelayConn, StreamedBytesLeaveAsFramesOfAtMostOnePayload) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe relay(ex);
    FramePeer peer(relay.second);
    auto conn = NewConn(relay.first, 3, false);
    Pipe local(ex);
    std::string data(100'000, 'q');  // more than one bulk read
    asio::co_spawn(ex, asio::async_write(local.second, asio::buffer(data), use_awaitable),
                   asio::detached);
    asio::co_spawn(ex, RelayConn(local.first, Stream(conn)), asio::detached);
    std::vector<std::uint32_t> sizes;
    std::string got;
    while (got.size() < data.size()) {
      auto f = co_await peer.next();
      if (!f) break;
      sizes.push_back(f->f.dataLen);
      got += f->payload();
    }
    EXPECT_EQ(got, data);
    EXPECT_GE(sizes.size(), 25u);
    for (auto n : sizes) EXPECT_LE(n, 4044u);
    local.second.close();  // the local end goes: the flow is closed
    auto close = co_await peer.next();
    if (close) {
      EXPECT_EQ(close->f.option, Close);
    }
  });
}

// Bulk from sockets goes straight into the queue of the data connection; two flows share it and
// a slow peer keeps the queue full, so reads in place and queued writes take turns.
TEST(RelayConn, BulkFromSocketsArrivesExactPerFlowInWholeZeroPaddedFrames) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe relay(ex);
    FramePeer peer(relay.second);
    auto dc = DataConn::New(relay.first);
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    constexpr std::size_t kBytes = 3 << 20;
    std::map<std::uint64_t, std::string> sent, got;
    for (std::uint64_t id : {1, 2}) {
      asio::ip::tcp::socket source(ex);
      co_await source.async_connect(acceptor.local_endpoint(), use_awaitable);
      auto local = co_await acceptor.async_accept(use_awaitable);
      auto& bytes = sent[id];
      for (std::size_t i = 0; bytes.size() < kBytes; ++i) bytes += std::to_string(id * 1000003 + i);
      bytes.resize(kBytes);
      asio::co_spawn(
          ex,
          [](asio::ip::tcp::socket s, const std::string& bytes) -> awaitable<void> {
            co_await asio::async_write(s, asio::buffer(bytes), use_awaitable);
          }(std::move(source), bytes),
          asio::detached);
      auto flow = std::make_shared<Conn>(dc, Stream(), id, 7, false, std::weak_ptr<ConnPool>());
      asio::co_spawn(ex, RelayConn(platform::net::MakeTcpStream(std::move(local)), Stream(flow)),
                     asio::detached);
    }
    int closes = 0;
    bool padded = true;
    while (closes < 2) {
      auto r = co_await peer.next();
      if (!r) break;
      if (r->f.option == Close) {
        ++closes;
        continue;
      }
      EXPECT_EQ(r->f.option, Data);
      EXPECT_LE(r->f.dataLen, maxPayload);
      got[r->f.connID] += r->payload();
      for (std::size_t i = frameHdrSize + r->f.dataLen; i < frameSize; ++i)
        padded = padded && r->bytes[i] == 0;
      if (got[r->f.connID].size() % (256 << 10) == 0) co_await Sleep(1ms);  // a slow peer
    }
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(padded) << "bytes past a payload are not zero";
    for (std::uint64_t id : {1, 2}) {
      EXPECT_EQ(got[id].size(), kBytes) << "flow " << id;
      EXPECT_TRUE(got[id] == sent[id]) << "flow " << id << ": bytes lost or out of order";
    }
    dc->close();
  });
}

awaitable<void> sendAll(FramePeer& peer, std::vector<frame> frames) {
  for (const auto& f : frames) co_await peer.send(f);
}

// `size` bytes that tell their position and flow apart.
std::string Pattern(std::size_t size, char flow) {
  std::string s(size, flow);
  for (std::size_t i = 0; i < size; i += 997) s[i] = static_cast<char>('0' + (i / 997) % 10);
  return s;
}

// The frames of `bytes` for flow `connID`, one payload each.
std::vector<frame> DataFrames(std::uint64_t connID, const std::string& bytes) {
  std::vector<frame> frames;
  for (std::size_t off = 0; off < bytes.size(); off += maxPayload)
    frames.push_back(Frame(Data, connID, 7, std::string_view(bytes).substr(off, maxPayload)));
  return frames;
}

TEST(Pool, APausedLocalEndHoldsUpNoOtherFlowAndGetsEveryByteAfterItsPause) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    PoolRig rig(ex, 1);
    rig.pool->setDeliveryStallLimit(2s);
    auto& peer = rig.peers[0];
    // More than flow 1's pipe holds, less than pipe and inbox; then the server ends flow 1, and
    // flow 2 follows on the same data connection.
    const std::string one = Pattern(200 * 1024, 'a'), two = Pattern(20 * 1024, 'b');
    auto frames = DataFrames(1, one);
    frames.push_back(Frame(Close, 1, 7));
    for (const auto& f : DataFrames(2, two)) frames.push_back(f);
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ex, sendAll(peer, frames), asio::detached);

    auto paused = co_await rig.resolver->wait(0);
    EXPECT_EQ(co_await ReadN((co_await rig.resolver->wait(1)).local, two.size()), two);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not held up to the limit
    // Flow 1's local end reads only now: every byte, in order, then the end of the flow.
    co_await Sleep(300ms);
    EXPECT_EQ(co_await ReadN(paused.local, one.size()), one);
    EXPECT_TRUE(co_await EndsWithin(paused.local, 2s));
    auto close = co_await peer.next();
    EXPECT_TRUE(close && close->f.option == Close && close->f.connID == 1u);
    rig.pool->Release();
  });
}

TEST(Pool, APauseUnderTheLimitPastAFullInboxIsDeliveredWhole) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    PoolRig rig(ex, 1);
    rig.pool->setDeliveryStallLimit(1500ms);
    const std::string bytes = Pattern(1 << 20, 'c');  // four inboxes' worth
    asio::co_spawn(ex, sendAll(rig.peers[0], DataFrames(1, bytes)), asio::detached);
    auto flow = co_await rig.resolver->wait(0);
    co_await Sleep(700ms);
    EXPECT_EQ(co_await ReadN(flow.local, bytes.size()), bytes);
    EXPECT_FALSE(flow.conn->IsClosed());
    rig.pool->Release();
  });
}

TEST(Pool, AStuckLocalEndOfALostDataConnectionIsLetGoAtTheLimit) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    constexpr auto limit = 300ms;
    PoolRig rig(ex, 1);
    rig.pool->setDeliveryStallLimit(limit);
    // More than the local end's pipe holds, so the inbox keeps the rest; then the data
    // connection goes away and the local end never reads.
    co_await sendAll(rig.peers[0], DataFrames(1, Pattern(200 * 1024, 'a')));
    auto flow = co_await rig.resolver->wait(0);
    for (int i = 0; i < 100 && !flow.conn->waitingSince(); ++i) co_await Sleep(5ms);
    EXPECT_TRUE(flow.conn->waitingSince());
    rig.peers[0].stream.close();
    co_await Sleep(4 * limit);
    // Its inbox is given up and the local end closed, not kept for ever: a late read gets only
    // what the pipe held, then the end.
    EXPECT_FALSE(flow.conn->waitingSince());
    std::size_t got = 0;
    for (;;) {
      std::array<char, 16384> buf;
      auto [ec, n] = co_await flow.local.async_read_some(asio::buffer(buf), tuple);
      got += n;
      if (ec) break;
    }
    EXPECT_LT(got, 200u * 1024);
    rig.pool->Release();
  });
}

TEST(Pool, StuckLocalEndsHoldUpNoOtherFlowAndAreClosedTogetherAtTheLimit) {
  // Local ends that take a share first (as a socket's buffers do) and then nothing, their uploads
  // side by side or one after another, with a live flow behind them.
  struct Case {
    int stuck;
    bool oneAfterAnother;
  };
  for (const Case c : {Case{6, false}, Case{4, true}, Case{40, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.stuck << " stuck, one after another " << c.oneAfterAnother);
    RunAsync([c](asio::any_io_executor ex) -> awaitable<void> {
      constexpr auto limit = 1500ms;
      PoolRig rig(ex, 1);
      rig.pool->setDeliveryStallLimit(limit);
      rig.resolver->capacity = 256 * 1024;
      auto& peer = rig.peers[0];
      // Each upload is more than local end and inbox take.
      const std::string live = Pattern(100 * maxPayload, 'z');
      const std::string upload = Pattern(160 * maxPayload, 'a');
      std::vector<std::vector<frame>> flows;
      for (int i = 0; i < c.stuck; ++i) flows.push_back(DataFrames(1 + i, upload));
      std::vector<frame> frames;
      if (c.oneAfterAnother) {
        for (const auto& fl : flows) frames.insert(frames.end(), fl.begin(), fl.end());
        for (const auto& f : DataFrames(100, live)) frames.push_back(f);
      } else {
        flows.push_back(DataFrames(100, live));
        for (std::size_t k = 0; k < 160; ++k)
          for (const auto& fl : flows)
            if (k < fl.size()) frames.push_back(fl[k]);
      }
      auto start = std::chrono::steady_clock::now();
      co_await sendAll(peer, frames);

      auto other = co_await rig.resolver->wait(static_cast<std::size_t>(c.stuck));
      EXPECT_EQ(other.conn->ConnID(), 100u);
      EXPECT_EQ(co_await ReadN(other.local, live.size()), live);
      EXPECT_LT(std::chrono::steady_clock::now() - start, limit) << "held up by a stuck flow";
      // Their clocks run from when they stopped taking bytes: a frame after the limit finds
      // them all stuck, and each is closed at once, its Close sent; the live one runs on.
      co_await Sleep(limit + 100ms);
      for (int i = 0; i < c.stuck; ++i) co_await peer.send(Frame(Data, 1 + i, 7, "late"));
      co_await peer.send(Frame(Data, 100, 7, "more"));
      EXPECT_EQ(co_await ReadN(other.local, 4), "more");
      std::set<std::uint64_t> closed;
      while (closed.size() < static_cast<std::size_t>(c.stuck)) {
        auto f = co_await peer.next();
        if (!f) break;
        if (f->f.option == Close) closed.insert(f->f.connID);
      }
      EXPECT_EQ(closed.size(), static_cast<std::size_t>(c.stuck));
      EXPECT_FALSE(other.conn->IsClosed());
      rig.pool->Release();
    });
  }
}

// Reads `n` bytes into `out` in steps of `step`, pausing `pause` between them (a slow local end);
// `done` once it has them or the stream ended.
awaitable<void> ReadSlowly(Stream s, std::size_t n, std::size_t step,
                           std::chrono::milliseconds pause, std::string* out, bool* done) {
  while (out->size() < n) {
    auto part = co_await ReadN(s, std::min(step, n - out->size()));
    if (part.empty()) break;
    *out += part;
    co_await Sleep(pause);
  }
  *done = true;
}

std::vector<std::string>* errorLines = nullptr;

struct BacklogRig {
  BacklogRig(std::size_t memory, std::size_t flowCap) {
    char name[] = "/tmp/quelt-backlog-test-XXXXXX";
    folder = ::mkdtemp(name);
    SetBacklogLimits({.memory = memory, .flowCap = flowCap, .folder = folder});
    errorLines = &lines;
    platform::SetErrorLog([](std::string_view line) { errorLines->emplace_back(line); });
  }
  ~BacklogRig() {
    platform::SetErrorLog(nullptr);
    errorLines = nullptr;
    SetBacklogLimits({});
    std::filesystem::remove_all(folder);
  }
  bool folderEmpty() const { return std::filesystem::is_empty(folder); }
  std::string folder;
  std::vector<std::string> lines;
};

// Sends `bytes` to flow 1 and, after every `every` frames of it, a ping to flow 2, noting when.
awaitable<void> sendWithPings(FramePeer& peer, const std::string& bytes, std::size_t every,
                              std::vector<std::chrono::steady_clock::time_point>& sent) {
  auto frames = DataFrames(1, bytes);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    co_await peer.send(frames[k]);
    if ((k + 1) % every == 0) {
      sent.push_back(std::chrono::steady_clock::now());
      co_await peer.send(Frame(Data, 2, 7, "ping"));
    }
  }
}

TEST(Pool, ASlowLocalEndsBytesWaitInMemoryThenInAFileAndHoldNoOtherFlowUp) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    BacklogRig backlog(1 << 20, 64 << 20);  // a 1 MiB budget: most of it goes to the file
    const auto before = BacklogMemory::used();
    PoolRig rig(ex, 1);
    const std::string bytes = Pattern(1500 * maxPayload, 's');  // 6 MB
    std::vector<std::chrono::steady_clock::time_point> sent;
    asio::co_spawn(ex, sendWithPings(rig.peers[0], bytes, 250, sent), asio::detached);
    auto slow = co_await rig.resolver->wait(0);
    // Flow 1's local end reads about 2 MB/s; every ping on the same data connection arrives
    // meanwhile, within a second of being sent and long before the slow end has its bytes.
    std::string got;
    bool done = false;
    asio::co_spawn(ex, ReadSlowly(slow.local, bytes.size(), 32 * 1024, 15ms, &got, &done),
                   asio::detached);
    auto pings = co_await rig.resolver->wait(1);
    bool sawSpill = false;
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(co_await ReadN(pings.local, 4), "ping");
      EXPECT_LT(std::chrono::steady_clock::now() - sent.at(i), 1s) << "ping " << i;
      sawSpill = sawSpill || slow.conn->spilled();
      EXPECT_TRUE(backlog.folderEmpty());  // the file has no name to leave behind
    }
    EXPECT_LT(got.size(), bytes.size() / 2) << "the pings waited for the slow local end";
    for (int t = 0; t < 2000 && !done; ++t) co_await Sleep(10ms);
    EXPECT_TRUE(sawSpill);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "bytes lost or out of order";
    EXPECT_FALSE(slow.conn->IsClosed());
    EXPECT_EQ(BacklogMemory::used(), before);  // all of it given back
    rig.pool->Release();
  });
}

TEST(Pool, AFlowPastItsBacklogCapIsClosedWithOneLineAndTheOthersGoOn) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    BacklogRig backlog(1 << 20, 2 << 20);
    PoolRig rig(ex, 1);
    auto& peer = rig.peers[0];
    co_await sendAll(peer, DataFrames(1, Pattern(1000 * maxPayload, 'x')));  // 4 MB, never read
    co_await peer.send(Frame(Data, 2, 7, "ping"));
    auto other = co_await rig.resolver->wait(1);
    EXPECT_EQ(co_await ReadN(other.local, 4), "ping");
    auto close = co_await peer.next();
    EXPECT_TRUE(close && close->f.option == Close && close->f.connID == 1u);
    EXPECT_TRUE((co_await rig.resolver->wait(0)).conn->IsClosed());
    std::size_t capLines = 0;
    for (const auto& l : backlog.lines) capLines += l.find("backlog cap") != std::string::npos;
    EXPECT_EQ(capLines, 1u);
    EXPECT_FALSE(other.conn->IsClosed());
    rig.pool->Release();
  });
}

TEST(RelayConn, EndsBothWaysAndClosesOnlyWhenAsked) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    {
      Pipe a(ex), b(ex);
      bool done = false;
      asio::co_spawn(ex, RelayConn(a.first, b.first), [&](std::exception_ptr) { done = true; });
      co_await asio::async_write(a.second, asio::buffer("ping", 4), use_awaitable);
      EXPECT_EQ(co_await ReadN(b.second, 4), "ping");
      a.second.close();
      EXPECT_TRUE(co_await EndsWithin(b.second, 2s));  // b was closed by the loop
      for (int i = 0; i < 100 && !done; ++i) co_await Sleep(5ms);
      EXPECT_TRUE(done);
    }
    {
      Pipe a(ex), b(ex);
      bool done = false;
      asio::co_spawn(ex, RelayConnEx(a.first, b.first, false),
                     [&](std::exception_ptr) { done = true; });
      a.second.close();
      co_await Sleep(30ms);
      EXPECT_FALSE(done);  // b -> a still runs: nothing was closed
      co_await asio::async_write(b.second, asio::buffer("x", 1), use_awaitable);
      b.second.close();
      for (int i = 0; i < 100 && !done; ++i) co_await Sleep(5ms);
      EXPECT_TRUE(done);
    }
  });
}

}  // namespace
}  // namespace quelt::tunnel
