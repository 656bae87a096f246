// Test helpers for the engine: the far side of a data connection that speaks raw frames, and a
// resolver that gives each inbound flow an in-memory local end the test can read.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/pipe.h"
#include "tunnel/conn.h"
#include "tunnel/frame.h"
#include "tunnel/resolver.h"

namespace quelt::tunnel::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using platform::net::Pipe;
inline constexpr auto tuple = asio::as_tuple(use_awaitable);

// A whole received frame with its decoded fields.
struct Received {
  std::vector<std::uint8_t> bytes;
  frame f;
  std::string payload() const { return std::string(f.data.begin(), f.data.end()); }
};

inline frame Frame(std::uint16_t type, std::uint64_t connID, std::uint64_t flowID,
                   std::string_view payload = {}) {
  frame f;
  f.version = type == Close || type == KeepAlive ? frameVer1 : frameVer2;
  f.option = type;
  f.connID = connID;
  f.flowID = flowID;
  f.dataLen = static_cast<std::uint32_t>(payload.size());
  f.data = {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  return f;
}

class FramePeer {
 public:
  explicit FramePeer(Stream s) : stream(std::move(s)) {}

  awaitable<void> send(const frame& f) {
    auto b = f.bytes();
    co_await asio::async_write(stream, asio::buffer(*b), use_awaitable);
  }
  awaitable<void> sendRaw(std::vector<std::uint8_t> bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
  }
  // The next frame, keep-alives skipped unless asked for; none at end of stream.
  awaitable<std::optional<Received>> next(bool keepAlives = false) {
    for (;;) {
      auto r = std::make_optional<Received>();
      r->bytes.resize(frameSize);
      auto [ec, n] = co_await asio::async_read(stream, asio::buffer(r->bytes), tuple);
      if (ec) co_return std::nullopt;
      (void)r->f.shallow_read(r->bytes);
      if (r->f.option == KeepAlive && !keepAlives) continue;
      co_return r;
    }
  }

  Stream stream;
};

// Reads until `n` bytes arrived or the stream ended.
inline awaitable<std::string> ReadN(Stream s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), tuple);
  out.resize(got);
  co_return out;
}

// True when the stream reports end of stream (or another error) within `limit`.
inline awaitable<bool> EndsWithin(Stream s, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto stop = std::make_shared<bool>(false);
  t.async_wait([s, stop](auto ec) {
    if (!ec) {
      *stop = true;
      s.close();
    }
  });
  char c;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), tuple);
  t.cancel();
  co_return ec && !*stop;
}

inline awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Gives every inbound flow one end of a pipe as its local end; the other end is kept for the test.
class PipeResolver : public Resolver {
 public:
  struct Entry {
    std::uint64_t flowID;
    std::shared_ptr<Conn> conn;
    Stream local;  // what the flow's payload arrives at
  };

  asio::awaitable<Result<void>> Resolve(std::uint64_t flowID, std::shared_ptr<Conn> conn) override {
    auto ex = co_await asio::this_coro::executor;
    if (delay.count() > 0) co_await Sleep(delay);
    std::lock_guard lock(mutex);
    if (fail) co_return Error("refused");
    Pipe p(ex, capacity);
    conn->SetClient(p.first);
    entries.push_back({flowID, conn, p.second});
    co_return ok();
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  Entry at(std::size_t i) {
    std::lock_guard lock(mutex);
    return entries.at(i);
  }
  // Waits (up to 2 s) for the i-th flow to be resolved.
  awaitable<Entry> wait(std::size_t i) {
    for (int tries = 0; tries < 400 && count() <= i; ++tries)
      co_await Sleep(std::chrono::milliseconds(5));
    co_return at(i);
  }

  std::mutex mutex;
  std::vector<Entry> entries;
  bool fail = false;
  std::size_t capacity = platform::net::kPipeCapacity;  // what a local end takes before it reads
  std::chrono::milliseconds delay{0};                   // how long a resolve takes
};

}  // namespace quelt::tunnel::testing
