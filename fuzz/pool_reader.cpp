// Arbitrary bytes from the server side of a data connection: the pool's reader skips what does
// not decode, opens and ends flows as the frames say, and ends cleanly when the bytes run out.
// fuzz-link: tunnel
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

#include "platform/net/pipe.h"
#include "tunnel/conn_pool.h"

namespace asio = boost::asio;
using namespace quelt;
using namespace quelt::tunnel;

namespace {
// Reads until the stream ends. The bytes are never looked at, so every drain reads into the same
// buffer (one thread runs them all); a buffer in each coroutine frame was a fresh allocation per
// flow.
asio::awaitable<void> drain(platform::net::Stream s) {
  static char buf[platform::net::kPipeCapacity];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// `bytes` outlives the run: the fuzzer's input stays valid for the whole call.
asio::awaitable<void> feed(std::shared_ptr<ConnPool> pool, platform::net::Stream client,
                           platform::net::Stream server, asio::const_buffer bytes) {
  co_await pool->Pool(client, true);
  co_await asio::async_write(server, bytes, asio::as_tuple(asio::use_awaitable));
  server.close();
}

// Gives every flow a local end whose other side is drained and then closed.
class DrainResolver : public Resolver {
 public:
  asio::awaitable<Result<void>> Resolve(std::uint64_t flowID, std::shared_ptr<Conn> conn) override {
    if (flowID % 7 == 3) co_return Error("refused");
    platform::net::Pipe p(co_await asio::this_coro::executor);
    conn->SetClient(p.first);
    asio::co_spawn(co_await asio::this_coro::executor, drain(p.second), asio::detached);
    co_return ok();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One context for every input: each input ends with no work left, so it is only restarted.
  static asio::io_context ioc;
  static const auto resolver = std::make_shared<DrainResolver>();
  auto pool = NewConnPool(resolver);
  platform::net::Pipe p(ioc.get_executor());
  asio::co_spawn(ioc, feed(pool, p.first, p.second, asio::buffer(data, size)), asio::detached);
  // Drain what the client sends back so its writer never blocks.
  asio::co_spawn(ioc, drain(p.second), asio::detached);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(5));
  pool->Release();
  ioc.restart();
  ioc.run_for(std::chrono::seconds(1));
  // Work left now would run into the next input: a task that outlives its released pool.
  if (!ioc.stopped()) __builtin_trap();
  return 0;
}
