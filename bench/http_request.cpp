// One small request through the in-process HTTP server, on one thread: answered by a handler, and
// passed by the reverse proxy to a loopback upstream (kept alive) and back. Timings here move by a
// fifth between runs on a shared machine; run under `valgrind --tool=callgrind`, the instructions
// per request are exact, which shows what a change to the request path costs or saves.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/net/pipe.h"
#include "platform/shards.h"

namespace {

namespace asio = boost::asio;
namespace http = quelt::platform::http;
namespace net = quelt::platform::net;
using asio::awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: bench.test\r\n\r\n";
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";

// Reads until `buf` holds a whole head followed by the two-byte body; what follows stays.
template <class Stream>
awaitable<bool> readAnswer(Stream& s, std::string& buf) {
  char chunk[4096];
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos && buf.size() >= end + 6) {
      buf.erase(0, end + 6);
      co_return true;
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), tuple);
    if (ec) co_return false;
    buf.append(chunk, n);
  }
}

// The upstream: every request head on a connection gets the same small answer.
awaitable<void> upstream(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket)]() mutable -> awaitable<void> {
          std::string buf;
          char chunk[4096];
          for (;;) {
            while (buf.find("\r\n\r\n") == std::string::npos) {
              auto [rec, n] = co_await s.async_read_some(asio::buffer(chunk), tuple);
              if (rec) co_return;
              buf.append(chunk, n);
            }
            buf.erase(0, buf.find("\r\n\r\n") + 4);
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(kAnswer), tuple);
            if (wec) co_return;
          }
        },
        asio::detached);
  }
}

void run(benchmark::State& state, bool proxied) {
  // On a shard, as in the client: completions that are ready at once run in one batch there.
  quelt::platform::Shards shards(1);
  quelt::platform::InstallShards(&shards);
  auto& io = shards.at(0);
  auto ex = io.get_executor();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ex, upstream(acceptor), asio::detached);

  std::shared_ptr<http::Handler> handler;
  if (proxied) {
    auto proxy = http::ReverseProxy::New("http://127.0.0.1:" +
                                         std::to_string(acceptor.local_endpoint().port()));
    if (!proxy) {
      state.SkipWithError(proxy.error().text().c_str());
      quelt::platform::InstallShards(nullptr);
      return;
    }
    handler = *proxy;
  } else {
    handler = http::MakeHandler([](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
      w.Header().set("Content-Type", "text/plain");
      co_await w.Write(asio::buffer("ok", 2));
    });
  }
  auto server = http::Server::New(handler);
  net::Pipe pipe(ex);
  asio::co_spawn(
      ex, [server, end = pipe.second]() -> awaitable<void> { co_await server->ServeConn(end); },
      asio::detached);

  asio::co_spawn(
      ex,
      [&, client = pipe.first]() mutable -> awaitable<void> {
        std::string buf;
        // The first request opens the upstream connection; the measured ones reuse it.
        for (int warm = 0; warm < 100; ++warm) {
          co_await asio::async_write(client, asio::buffer(kRequest), tuple);
          if (!co_await readAnswer(client, buf)) break;
        }
        for (auto _ : state) {
          co_await asio::async_write(client, asio::buffer(kRequest), tuple);
          if (!co_await readAnswer(client, buf)) {
            state.SkipWithError("the server closed the connection");
            break;
          }
        }
        client.close();
        shards.Stop();
      },
      asio::detached);
  shards.Run();
  quelt::platform::InstallShards(nullptr);
  state.SetItemsProcessed(state.iterations());
}

void BM_HandlerAnswers(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_HandlerAnswers)->UseRealTime();

void BM_ReverseProxyAnswers(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_ReverseProxyAnswers)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
