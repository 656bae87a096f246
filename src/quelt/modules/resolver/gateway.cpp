/*
 * Accepts local HTTP and TLS connections, reads just enough of each to learn the requested name,
 * and routes it by the flow id made from that name and port 80 or 443. If a resolver is registered
 * for the id, the connection enters the listening pool, crosses an in-memory pipe to the resolving
 * pool, and reaches Resolve through Forward. Otherwise it goes out through SOCKS. The bytes
 * already read are put back in front of the stream in both cases. The mutex guards the pools and
 * listeners and is never held across a suspension.
 */
#include "quelt/modules/resolver/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "hubs/rule_flows.h"
#include "platform/ascii.h"
#include "platform/http/request.h"
#include "platform/net/address.h"
#include "platform/net/client_hello.h"
#include "platform/net/pipe.h"
#include "platform/net/watchdog.h"
#include "platform/shards.h"
#include "quelt/modules/portmap/socks_flow.h"
#include "quelt/modules/resolver/flow_tables.h"
#include "quelt/modules/resolver/request_conn.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::resolver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace net = platform::net;
using net::Stream;
using platform::ok;

namespace {

// Makes asynchronous calls return their error code as the first tuple element instead of throwing
// it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The resolving pool's resolver: the gateway, held weakly so the pool does not keep it alive.
class Forward final : public tunnel::Resolver {
 public:
  // A strong pointer would close a cycle, since the gateway owns the pool and the pool its
  // resolver.
  explicit Forward(std::weak_ptr<GatewayResolver> gateway) : gateway_(std::move(gateway)) {}
  asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                        std::shared_ptr<tunnel::Conn> conn) override {
    // The strong pointer taken here keeps the gateway alive until this flow has been resolved.
    auto gateway = gateway_.lock();
    if (!gateway) {
      conn->Close();
      co_return Error("gateway released");
    }
    co_return co_await gateway->Resolve(flowID, std::move(conn));
  }

 private:
  std::weak_ptr<GatewayResolver> gateway_;
};

// The refusals of a first request that are answered with 400.
constexpr std::string_view kTwoHosts = "two Host headers";
constexpr std::string_view kMalformedHost = "malformed Host header";

// There is no Content-Length; the body ends when the connection is closed, which serveConn does
// right after writing this.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// Reads until the end of a request head; what was read, or nothing when the head does not come.
asio::awaitable<std::optional<std::string>> readHead(Stream conn) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(chunk), tuple);
    if (ec) co_return std::nullopt;
    // The four-byte terminator may be split between two reads, so the search starts three bytes
    // before the new data: with 10 bytes held, at offset 7.
    std::size_t searchFrom = bytes.size() < 3 ? 0 : bytes.size() - 3;
    bytes.append(chunk.data(), n);
    if (bytes.find("\r\n\r\n", searchFrom) != std::string::npos) co_return bytes;
    // Tested only after the search, so a head completed by the latest chunk is still returned. The
    // buffer can therefore exceed the limit by at most one chunk of 4096 bytes; parseFirstRequest
    // applies the limit to the head itself.
    if (bytes.size() > kGatewayMaxHead) co_return std::nullopt;
  }
}

// The first TLS record (header and body), bounded by the hello buffer.
asio::awaitable<Result<std::string>> getHelloMsg(Stream conn) {
  std::string record(5, '\0');
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(record), tuple);
  if (ec) co_return Error(ec);
  // Bytes 3 and 4 hold the body length, high byte first: 0x02 0x00 means 512, a record of 517
  // bytes. The casts to unsigned keep bytes above 0x7F from turning negative.
  std::size_t length =
      static_cast<std::uint8_t>(record[3]) << 8 | static_cast<std::uint8_t>(record[4]);
  // The limit includes the 5 header bytes, so a body may have up to 2043. It is checked before the
  // buffer grows to a length the client chose.
  if (5 + length > kGatewayHelloBuffer)
    co_return Error("input buffer not large enough to process client hello msg");
  record.resize(5 + length);
  auto [ec2, n2] = co_await asio::async_read(conn, asio::buffer(record.data() + 5, length), tuple);
  if (ec2) co_return Error("error reading clientHello message");
  co_return Result<std::string>(boost::system::in_place_value, std::move(record));
}

}  // namespace

// Parses the head and writes it anew with the port taken out of the Host, returning the name used
// for routing and any bytes read past the head. Repeated Host fields and malformed names are
// refused with the two texts that serveConn answers with 400; other failures carry other texts.
Result<FirstRequest> parseFirstRequest(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return Error("request head incomplete");
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(kGatewayMaxHead);
  beast::error_code ec;
  parser.put(asio::buffer(bytes.data(), end + 4), ec);
  // need_more is no failure here, because only the head is handed over; whether it was complete is
  // tested next.
  if (ec && ec != beast::http::error::need_more) return Error(ec.message());
  if (!parser.is_header_done()) return Error("request head incomplete");
  const auto& req = parser.get();
  if (req.count(beast::http::field::host) > 1) return Error(std::string(kTwoHosts));
  // The name the rule chain would serve: the Host, or the authority of an absolute-form target
  // (RFC 9112 §3.2.2), held to the chain's Host syntax so no other name leaves for the server.
  platform::http::Request target;
  target.method = std::string(req.method_string());
  target.host = std::string(req[beast::http::field::host]);
  if (!platform::http::ParseRequestTarget(target, req.target()) ||
      !platform::http::ValidHost(target.host))
    return Error(std::string(kMalformedHost));
  const std::string& host = target.host;
  FirstRequest first;
  std::string shown = host;
  // "example.com:8080" gives the name "example.com" and the header "Host: example.com";
  // "[::1]:8080" gives the name "::1" and the header "Host: [::1]". A host that does not split is
  // used as it stands.
  if (auto split = net::SplitHostPort(host)) {
    first.name = split->first;
    // An IPv6 literal keeps its brackets in the header.
    shown = first.name.find(':') != std::string::npos ? "[" + first.name + "]" : first.name;
  } else {
    first.name = host;
  }
  first.head.append(req.method_string()).append(" ").append(req.target());
  first.head += req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  bool hostWritten = false;
  for (const auto& field : req) {
    // The field keeps its position but gets the validated host, which for an absolute-form target
    // may differ from what the client sent. Header and routing name thus always agree.
    if (field.name() == beast::http::field::host) {
      first.head.append("Host: ").append(shown).append("\r\n");
      hostWritten = true;
      continue;
    }
    first.head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  // A request may carry its host only in an absolute-form target; it then gets a Host field at the
  // end of the head.
  if (!hostWritten && !shown.empty()) first.head.append("Host: ").append(shown).append("\r\n");
  first.head += "\r\n";
  first.extra = std::string(bytes.substr(end + 4));
  return first;
}

// The gateway must already be owned by a shared_ptr, because the pool's resolver and the accept
// loops take pointers to it from itself. On a listen failure the pools, and perhaps the HTTP
// listener, are already running, so Release is needed then too.
Result<void> GatewayResolver::Init(int httpPort, int tlsPort,
                                   std::shared_ptr<tunnel::ConnPool> pool,
                                   const asio::any_io_executor& executor) {
  if (httpPort == 0 && tlsPort == 0) return ok();
  if (!pool) return Error("invalid (nil) connection pool");
  std::lock_guard lock(mutex_);
  tunConnPool_ = std::move(pool);
  listening_ = tunnel::NewConnPool();
  resolving_ = tunnel::NewConnPool(std::make_shared<Forward>(weak_from_this()));
  for (int i = 0; i < kGatewayPipePairs; ++i) {
    auto ex = platform::SpreadExecutor(executor);
    // One end of each pipe serves the listening pool and the other the resolving pool, so a flow
    // relayed into the first comes out at Forward. Each pair gets an executor of its own choosing
    // from SpreadExecutor, which both ends share.
    net::Pipe pair(ex);
    asio::co_spawn(ex, listening_->Pool(pair.first, true),
                   tunnel::LogTaskEnd("gateway listening pipe"));
    asio::co_spawn(ex, resolving_->Pool(pair.second, true),
                   tunnel::LogTaskEnd("gateway resolving pipe"));
  }
  for (bool tls : {false, true}) {
    int port = tls ? tlsPort : httpPort;
    // A port of 0 leaves that listener out while the other one still opens.
    if (port <= 0) continue;
    auto listener = net::TcpListener::Listen(executor, "", port);
    if (!listener) return listener.error();
    (tls ? tlsListener_ : httpListener_) = *listener;
    asio::co_spawn(executor, serve(shared_from_this(), *listener, tls),
                   tunnel::LogTaskEnd("gateway listener"));
  }
  return ok();
}

// Can be called before Init or repeatedly, since every member is tested first. The tunnel pool
// came from the caller, so only the reference to it is dropped, whereas the two loopback pools are
// released.
Result<void> GatewayResolver::Release() {
  std::lock_guard lock(mutex_);
  if (httpListener_) httpListener_->Close();
  if (tlsListener_) tlsListener_->Close();
  if (listening_) listening_->Release();
  if (resolving_) resolving_->Release();
  httpListener_.reset();
  tlsListener_.reset();
  listening_.reset();
  resolving_.reset();
  tunConnPool_.reset();
  return ok();
}

std::uint16_t GatewayResolver::httpPort() const {
  std::lock_guard lock(mutex_);
  // The port is asked of the listener itself; 0 means that it is not open.
  return httpListener_ ? httpListener_->Port() : 0;
}

std::uint16_t GatewayResolver::tlsPort() const {
  std::lock_guard lock(mutex_);
  return tlsListener_ ? tlsListener_->Port() : 0;
}

bool GatewayResolver::hasPools() const {
  std::lock_guard lock(mutex_);
  return listening_ != nullptr;
}

// `self` keeps the gateway alive while the loop runs. The loop ends at the first failed Accept,
// which is how closing the listener in Release stops it.
asio::awaitable<void> GatewayResolver::serve(std::shared_ptr<GatewayResolver> self,
                                             std::shared_ptr<net::TcpListener> listener, bool tls) {
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    // One task per connection: a slow client holds up no other.
    auto ex = conn->get_executor();
    asio::co_spawn(ex, serveConn(self, std::move(*conn), tls), tunnel::LogTaskEnd("gateway"));
  }
}

asio::awaitable<void> GatewayResolver::serveConn(std::shared_ptr<GatewayResolver> self, Stream conn,
                                                 bool tls) {
  // Closing the connection makes a pending read fail, so the read helpers need no time-out of
  // their own. The lambda holds its own copy of the stream handle.
  net::Watchdog firstBytes(conn.get_executor(), kGatewayFirstBytesTimeout,
                           [conn] { conn.close(); });
  std::string name;
  std::string replay;
  if (tls) {
    auto record = co_await getHelloMsg(conn);
    if (!record) {
      conn.close();
      co_return;
    }
    // The parser gets the record without its 5-byte header, while the replay below needs the whole
    // record.
    auto sni = net::ClientHelloServerName(
        std::span(reinterpret_cast<const std::uint8_t*>(record->data()) + 5, record->size() - 5));
    if (!sni) {
      conn.close();
      co_return;
    }
    name = platform::AsciiLower(*sni);
    // A server name the HTTP chain would refuse as a Host never leaves as a SOCKS name.
    if (!platform::http::ValidHost(name)) {
      conn.close();
      co_return;
    }
    replay = std::move(*record);
    trace::Debugf("protocol: https, host: %s", name);
  } else {
    auto head = co_await readHead(conn);
    if (!head) {
      conn.close();
      co_return;
    }
    auto first = parseFirstRequest(*head);
    if (!first) {
      // The watchdog is still armed during this write, so a client that does not read the answer
      // cannot hold the task beyond the time limit.
      if (first.error().text() == kTwoHosts || first.error().text() == kMalformedHost)
        co_await asio::async_write(conn, asio::buffer(kBadRequest), tuple);
      conn.close();
      co_return;
    }
    name = first->name;
    replay = first->head + first->extra;
    trace::Debugf("protocol: http, host: %s", name);
  }
  // A failed disarm means the time-out has already acted and closed the connection, so nothing is
  // left to route.
  if (!firstBytes.disarm()) co_return;
  // The port follows from the protocol, not from the listener or the Host: a request for
  // "example.com:8080" is looked up as example.com on port 80.
  const std::uint16_t port = tls ? 443 : 80;
  auto flow = hubs::tcpFlow(name, port);
  trace::Debug(flow.TupleString());
  co_await self->route(flow, newRequestConnWithBytes(conn, std::move(replay)), name, port);
}

// Awaited by serveConn, whose frame holds both the flow this reference points to and the pointer
// that keeps the gateway alive.
asio::awaitable<void> GatewayResolver::route(const tunnel::Flow& flow, Stream client,
                                             std::string name, std::uint16_t port) {
  // The pool pointers are copied in a short locked block, so a Release during the awaits below
  // cannot destroy a pool still in use here, and the mutex is free before the first suspension.
  std::shared_ptr<tunnel::ConnPool> listening, tunPool;
  {
    std::lock_guard lock(mutex_);
    listening = listening_;
    tunPool = tunConnPool_;
  }
  auto registered = resolverForFlow(flow.ID());
  if (!registered) trace::Debug(registered.error().text());
  // The lookup only decides the path; Resolve looks the flow up again at the far end of the pipe
  // and closes it if the registration has gone by then.
  if (registered && listening) {
    trace::Debug("resolving internally");
    auto internal = listening->Relay(flow.ID(), client);
    if (!internal) {
      client.close();
      co_return;
    }
    // The relay runs as a task on the internal connection's executor and route returns at once;
    // the SOCKS path below is awaited instead.
    asio::co_spawn((*internal)->executor(),
                   tunnel::RelayConn(Stream(*internal), (*internal)->GetClient()),
                   tunnel::LogTaskEnd("gateway flow"));
    co_return;
  }
  auto socks = portmap::connectToSocks(tunPool);
  if (!socks) {
    trace::Error(socks.error().text());
    client.close();
    co_return;
  }
  (void)socks->flow->SetupAddress(client.remoteAddress());
  trace::Debug("dialed connection request to socks proxy on Talvik");
  auto served = co_await asio::co_spawn(
      socks->flow->executor(), portmap::ServeThroughSocks(std::move(*socks), client, name, port),
      asio::use_awaitable);
  if (!served) {
    trace::Error("failed dialing connection");
    trace::Error(served.error().text());
  }
}

// Runs at the resolving end of the pipes. The result of the lookup stays in this frame, so the
// rule's resolver survives until it has finished, even if its flow is removed from the tables
// meanwhile.
asio::awaitable<Result<void>> GatewayResolver::Resolve(std::uint64_t flowID,
                                                       std::shared_ptr<tunnel::Conn> conn) {
  auto registered = resolverForFlow(flowID);
  if (!registered) {
    trace::Debug(registered.error().text());
    conn->Close();
    co_return registered.error();
  }
  auto [ip, known] = conn->GetIPAddress();
  // The access log gets a placeholder address when the connection does not know its client's.
  trace::Access(known ? ip : "0.0.0.0", registered->second.f.TupleString());
  co_return co_await registered->first->Resolve(flowID, std::move(conn));
}

}  // namespace quelt::resolver
