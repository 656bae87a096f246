// Test rig of the resolvers: an edge in-process (a server-side pool joined to the client's pool
// whose root resolver is a resolver::Tunnel), internet clients as pipe ends, a loopback echo
// server, and the access log read back.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/pipe.h"
#include "platform/net/remote_addr_stream.h"
#include "platform/net/tcp_stream.h"
#include "quelt/configuration.h"
#include "quelt/modules/acme/acme.h"
#include "quelt/modules/resolver/tunnel.h"
#include "quelt/modules/trace/trace.h"
#include "support/file_util.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "tunnel/conn_pool.h"
#include "tunnel/relay_conn.h"
#include "unit/tunnel/harness.h"

namespace quelt::resolver::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using platform::net::Pipe;
using platform::net::Stream;
using quelt::testing::RunAsync;
using tunnel::testing::EndsWithin;
using tunnel::testing::Frame;
using tunnel::testing::FramePeer;
using tunnel::testing::ReadN;
using tunnel::testing::Sleep;
inline constexpr auto tuple = asio::as_tuple(use_awaitable);
using Response = beast::http::response<beast::http::string_body>;

inline tunnel::Flow TcpFlow(std::string host, std::int64_t port) {
  tunnel::Flow f;
  f.Protocol = "tcp";
  f.DestHost = std::move(host);
  f.SrcPort = port;
  return f;
}

inline HttpRule RuleFor(std::string domain) {
  auto rule = std::make_shared<hubs::HttpService>();
  rule->Domain = std::move(domain);
  return rule;
}

// Logs into a temporary configuration folder, emptied with the configuration after each test.
// (The flow tables are released by Edge, inside the test's io_context.)
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfiguration();
    configuration().DirPath = dir_.path().string();
    ASSERT_TRUE(trace::Init(dir_ / "config.json", trace::Debugging));
  }
  void TearDown() override {
    // Rules with automatic certificates start the manager's background jobs: end them here.
    acme::ResetForTests();
    trace::Reset();
    resetConfiguration();
  }
  // access.log lines without their date and time.
  std::vector<std::string> accessLines() const { return linesOf("access.log"); }
  std::string traceLog() const { return quelt::testing::ReadAll(dir_ / "trace.log"); }
  std::vector<std::string> linesOf(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(quelt::testing::ReadAll(dir_ / name));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }

  quelt::testing::TempDir dir_;
};

// The edge in-process: one data connection between a server-side pool and the client's pool.
struct Edge {
  explicit Edge(asio::any_io_executor executor)
      : ex(executor),
        root(std::make_shared<Tunnel>(executor)),
        client(tunnel::NewConnPool(root)),
        serverPool(tunnel::NewConnPool()) {}
  ~Edge() {
    root->Release();
    client->Release();
    serverPool->Release();
  }
  awaitable<void> start() {
    Pipe p(ex);
    co_await client->Pool(p.first, true);
    co_await serverPool->Pool(p.second, true);
  }
  // An internet client's connection to `flow`, coming from `from` (no address when empty). The
  // flow opens with the client's first bytes, whose frame carries the address.
  Stream open(const tunnel::Flow& flow, const std::string& from = "127.0.0.7:5555") {
    Pipe p(ex);
    auto conn = serverPool->Relay(flow.ID(), p.second);
    EXPECT_TRUE(conn);
    if (!conn) return p.first;
    if (!from.empty()) {
      EXPECT_TRUE((*conn)->SetupAddress(from));
    }
    asio::co_spawn(ex, tunnel::RelayConn(p.second, Stream(*conn)), asio::detached);
    return p.first;
  }

  asio::any_io_executor ex;
  std::shared_ptr<Tunnel> root;
  std::shared_ptr<tunnel::ConnPool> client;
  std::shared_ptr<tunnel::ConnPool> serverPool;
};

inline awaitable<void> echoOne(Stream s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), tuple);
    if (wec) break;
  }
  s.close();
}

inline awaitable<void> echoLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(),
                   echoOne(platform::net::MakeTcpStream(std::move(socket))), asio::detached);
  }
}

// A TCP echo server on 127.0.0.1; stops when the returned acceptor is closed.
inline std::shared_ptr<asio::ip::tcp::acceptor> StartEcho(const asio::any_io_executor& ex) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(ex, echoLoop(acceptor), asio::detached);
  return acceptor;
}

// A loopback port that nothing listens on.
inline int ClosedPort(const asio::any_io_executor& ex) {
  asio::ip::tcp::acceptor a(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline awaitable<void> Send(Stream s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), use_awaitable);
}

// One response, or none when the connection ended first.
inline awaitable<std::optional<Response>> ReadResponse(Stream s, beast::flat_buffer& buf) {
  beast::http::response_parser<beast::http::string_body> p;
  auto [ec, n] = co_await beast::http::async_read(s, buf, p, tuple);
  if (ec) co_return std::nullopt;
  co_return p.release();
}

inline awaitable<std::optional<Response>> Get(Stream s, std::string host, std::string target) {
  co_await Send(s, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  beast::flat_buffer buf;
  co_return co_await ReadResponse(s, buf);
}

}  // namespace quelt::resolver::testing
