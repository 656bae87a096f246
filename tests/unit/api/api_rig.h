// A client pool whose resolver is the management API, joined by one data connection to a
// server-side tunnel record that opens flows to it, and a minimal HTTP/1.1 exchange over a flow.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <regex>
#include <string>

#include "platform/net/pipe.h"
#include "quelt/modules/api/api_resolver.h"
#include "tunnel/conn_pool.h"
#include "tunnel/server_tunnel.h"

namespace quelt::api::testing {

namespace asio = boost::asio;
using asio::awaitable;
using platform::net::Pipe;
using platform::net::Stream;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a closed
// stream is an ordinary result.
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Accepts every call and does nothing, so that the resolver has a manager to hold and no real
// tunnel work takes place.
class FakeTunManager final : public TunManager {
 public:
  Result<void> AcceptHttp(const std::shared_ptr<hubs::HttpService>&) override {
    return platform::ok();
  }
  Result<void> AcceptPort(const std::shared_ptr<hubs::PortService>&) override {
    return platform::ok();
  }
  Result<void> RemoveHttp(const std::shared_ptr<hubs::HttpService>&) override {
    return platform::ok();
  }
  Result<void> RemovePort(const std::shared_ptr<hubs::PortService>&) override {
    return platform::ok();
  }
  awaitable<Result<void>> Resolve(std::uint64_t, std::shared_ptr<tunnel::Conn>) override {
    co_return platform::ok();
  }
  Result<void> UpdateHttp(const std::shared_ptr<hubs::HttpService>&) override {
    return platform::ok();
  }
  Result<void> UpdatePort(const std::shared_ptr<hubs::PortService>&) override {
    return platform::ok();
  }
};

struct ApiRig {
  explicit ApiRig(const asio::any_io_executor& ex,
                  platform::net::Duration stallTimeout = kStallTimeout)
      : ex(ex),
        tunManager(std::make_shared<FakeTunManager>()),
        api(NewAPIResolver(ex, tunManager, stallTimeout)),
        client(tunnel::NewConnPool(api)),
        server(std::make_shared<tunnel::Tunnel>("session", tunnel::UID(), tunnel::UID(),
                                                tunnel::NewConnPool())) {
    // Each end of the data connection goes to one pool. The two coroutines are detached and run on
    // after the constructor returns.
    Pipe dataConn(asio::make_strand(ex));
    asio::co_spawn(ex, client->Pool(dataConn.first, true), asio::detached);
    asio::co_spawn(ex, server->Pool(dataConn.second, true), asio::detached);
  }
  ~ApiRig() {
    server->Release();
    client->Release();
    api->Close();
  }

  // Opens a flow from the server side; the returned stream is the outside end of it.
  Stream open(std::uint64_t flowID) {
    Pipe outside(asio::make_strand(ex));
    // A refused relay is recorded as a test failure but does not stop the test; the stream is
    // returned either way.
    EXPECT_TRUE(server->Relay(flowID, outside.second));
    return outside.first;
  }
  Stream open() { return open(api->Flow().ID()); }

  // Members are initialised in this order, whatever the constructor's list says: api needs ex and
  // tunManager, and client needs api, so keep them in sequence.
  asio::any_io_executor ex;
  std::shared_ptr<FakeTunManager> tunManager;
  std::shared_ptr<APIResolver> api;
  std::shared_ptr<tunnel::ConnPool> client;
  std::shared_ptr<tunnel::Tunnel> server;
};

// The bytes are taken by value so that they live in the coroutine until the write ends. A write
// error is dropped and shows up as a missing reply.
inline awaitable<void> Send(Stream s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), tuple);
}

// One whole response (head and Content-Length body) with its Date value replaced by "*"; what
// arrived before the stream ended when it is cut short.
inline awaitable<std::string> ReadResponse(Stream s) {
  std::string in;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t want = std::string::npos;
  // Until the head is complete the wanted size is unknown and reading goes on. Bytes read past the
  // wanted size stay in the result, so stray output breaks an exact comparison.
  while (want == std::string::npos || in.size() < want) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    in.append(buf, n);
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      std::string head = in.substr(0, headEnd);
      std::size_t length = 0;
      if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)")))
        length = std::stoul(m[1]);
      // The 4 is the blank line's "\r\n\r\n": a 150-byte head with Content-Length 40 needs 194
      // bytes. Without the header the length stays 0 and the response ends with its head.
      want = headEnd + 4 + length;
    }
    // Checked after the append and the head search, so bytes that arrive together with an error
    // are kept.
    if (ec) break;
  }
  co_return std::regex_replace(in, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

// Sends one request and waits for its answer; call it again on the same stream only after it
// returns, since replies are told apart by order alone.
inline awaitable<std::string> Exchange(Stream s, std::string request) {
  co_await Send(s, std::move(request));
  co_return co_await ReadResponse(s);
}

// True when the stream ends (or fails) within `limit`.
inline awaitable<bool> EndsWithin(Stream s, std::chrono::milliseconds limit) {
  asio::steady_timer t(s.get_executor(), limit);
  auto timedOut = std::make_shared<bool>(false);
  // The handler holds its own copies of the stream and the flag because it may still run after
  // this coroutine has finished. A cancelled timer arrives with an error and changes nothing.
  t.async_wait([s, timedOut](auto ec) {
    if (ec) return;
    *timedOut = true;
    // Closing makes the pending read below fail, which is what ends the loop on a timeout.
    s.close();
  });
  for (;;) {
    char c[256];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(c), tuple);
    // Data that arrives is discarded and does not extend the limit; only an error or the end of
    // the stream leaves the loop.
    if (ec) break;
  }
  t.cancel();
  co_return !*timedOut;
}

}  // namespace quelt::api::testing
