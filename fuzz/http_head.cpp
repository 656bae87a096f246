// Arbitrary bytes as what a client sends on one HTTP connection: the server parses request heads
// and bodies off them, answers or refuses, never reads past what it was given, and ends its
// connection once the client has nothing more to say.
// fuzz-link: platform
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/http/server.h"
#include "platform/net/pipe.h"

namespace asio = boost::asio;
using namespace quelt::platform;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Reads a little of the body (so body framing is parsed too) and answers with what it saw.
asio::awaitable<void> answer(http::ResponseWriter& w, http::Request& r) {
  std::vector<char> buf(4096);
  std::size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    auto n = co_await r.body->Read(asio::buffer(buf));
    if (!n || *n == 0) break;
    total += *n;
  }
  w.Header().set("X-Seen", std::to_string(r.method.size() + r.path.size() + total));
  co_await w.Write(r.host);
}

asio::awaitable<void> send(net::Stream client, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(client, asio::buffer(bytes), tuple);
}

asio::awaitable<void> drain(net::Stream client) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
  }
}

asio::awaitable<void> serve(std::shared_ptr<http::Server> server, net::Stream end, bool* done) {
  co_await server->ServeConn(end);
  *done = true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto server = [] {
    http::ServerOptions opts;
    opts.maxHeaderBytes = 8 * 1024;  // small, so the limit is reached too
    return http::Server::New(http::MakeHandler(answer), opts);
  }();
  asio::io_context ioc;
  net::Pipe pipe(ioc.get_executor(), 1 << 20);
  bool done = false;
  asio::co_spawn(ioc, serve(server, pipe.second, &done), asio::detached);
  asio::co_spawn(ioc, send(pipe.first, {data, data + size}), asio::detached);
  asio::co_spawn(ioc, drain(pipe.first), asio::detached);
  // Run until the server waits for more than the client sent, then let the client go.
  while (ioc.poll() > 0) {
  }
  pipe.first.close();
  ioc.run_for(std::chrono::seconds(5));
  if (!done) std::abort();  // a connection that outlives its client is a hang
  return 0;
}
