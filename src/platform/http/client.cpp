/*
 * Runs one HTTP exchange per call over a pooled or newly opened connection. The public request
 * methods are thin wrappers around the coroutine call(), which builds the wire request once and
 * then loops: take or open a connection, write, read the head, and either give the stream away or
 * read the body. Clients and running calls share State, whose idle pool receives a connection only
 * after a cleanly finished reply. Each call has its own CallGuard, which must learn of a stream
 * before it is used, since closing that stream is how the time limit interrupts a pending
 * operation.
 */
#include "platform/http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "platform/ascii.h"
#include "platform/http/connector.h"
#include "platform/http/idle_connections.h"
#include "platform/http/prefixed_stream.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct Client::State {
  explicit State(ClientOptions o)
      : options(std::move(o)),
        proxy(options.proxy ? *options.proxy : ProxyConfig::FromEnvironment()),
        idle(options.maxIdlePerHost, options.maxIdle, options.idleTimeout) {
    if (!options.tls) options.tls = net::ClientTlsContext();
  }
  // Declared first because proxy and idle are initialised from it, and members are built in
  // declaration order.
  ClientOptions options;
  ProxyConfig proxy;
  IdleConnections idle;
};

namespace {

// Whole gathers the body in the response, Streamed passes it to the sink, and TakeOver stops after
// the head and gives up the stream.
enum class Mode { Whole, Streamed, TakeOver };

// The stream that the call's time limit closes; the limit learns each new stream of the call.
struct CallGuard {
  std::mutex mu;
  net::Stream current;
  std::atomic<bool> expired{false};

  // If the limit struck between two streams, the new one is closed at once, so its next operation
  // fails instead of running without a limit.
  void watch(const net::Stream& s) {
    std::lock_guard lock(mu);
    current = s;
    if (expired) s.close();
  }
  // The flag is set before the lock is taken. A watch() that missed the flag has then left its
  // stream in current for the close below, and a later one sees the flag and closes its stream
  // itself.
  void expire() {
    expired = true;
    std::lock_guard lock(mu);
    current.close();
  }
  // Stops watching; false when the limit already struck.
  bool release() {
    // After a successful release a late expire() finds only an empty stream, so it cannot close a
    // connection that was already pooled or handed over.
    std::lock_guard lock(mu);
    current = net::Stream();
    return !expired;
  }
};

Error timeoutError(bool gotHead) {
  return Error(
      gotHead ? "timeout exceeded while reading body" : "timeout exceeded while awaiting headers",
      net::ErrorCode(asio::error::timed_out));
}

// The different ways a reply can break off share one text, while ec stays attached to tell them
// apart. With the default limit of 32 << 20 the first message names 33554432 bytes.
Error readError(const beast::error_code& ec, std::size_t maxBody) {
  if (ec == beasthttp::error::body_limit)
    return Error("response body too large (limit " + std::to_string(maxBody) + " bytes)", ec);
  if (ec == beasthttp::error::header_limit) return Error("response header too large", ec);
  if (ec == beasthttp::error::partial_message || ec == beasthttp::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return Error("unexpected EOF", ec);
  return Error(ec);
}

ClientResponse headOf(const beasthttp::response_parser<beasthttp::buffer_body>& parser) {
  ClientResponse out;
  const auto& res = parser.get();
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  // insert, unlike set, keeps repeated fields such as Set-Cookie.
  for (const auto& field : res) out.headers.insert(field.name_string(), field.value());
  return out;
}

bool wantsClose(const Headers& headers) {
  auto it = headers.find(beasthttp::field::connection);
  return it != headers.end() && AsciiIEquals(TrimSpace(it->value()), "close");
}

// taken is filled in TakeOver mode only.
struct Outcome {
  ClientResponse response;
  net::Stream taken;
};

}  // namespace

Client::Client(ClientOptions options) : state_(std::make_shared<State>(std::move(options))) {}

const std::shared_ptr<CookieJar>& Client::Jar() const {
  return state_->options.jar;
}
// Reaches pooled connections only: one in use by a call has left the pool and may still be put
// back later.
void Client::CloseIdleConnections() {
  state_->idle.CloseAll();
}
std::size_t Client::IdleCount() const {
  return state_->idle.Size();
}

namespace {

asio::awaitable<Result<Outcome>> call(std::shared_ptr<Client::State> state, ClientRequest request,
                                      Mode mode, BodySink* sink) {
  const auto& options = state->options;
  auto parsed = ParseURL(request.url);
  if (!parsed)
    co_return Error::context(MethodTitle(request.method) + " \"" + request.url + "\"",
                             parsed.error());
  const boost::urls::url& url = *parsed;
  auto fail = [&](Error e) { return CallError(request.method, url, std::move(e)); };

  auto endpoint = EndpointOf(url);
  if (!endpoint) co_return fail(endpoint.error());
  auto proxy = state->proxy.ProxyFor(*endpoint);
  if (!proxy) co_return fail(proxy.error());
  ConnectPlan plan{*endpoint, *proxy};
  // Without TLS to the endpoint the proxy reads the request itself, so it needs the absolute URL
  // and its own credentials; otherwise the request goes out in origin form without them.
  const bool viaHttpProxy = plan.proxy && !endpoint->tls;

  const std::string path = RequestTarget(url);
  std::string cookies = options.jar ? options.jar->CookieHeader(*endpoint, path) : std::string();
  auto wire = BuildWireRequest(request, url, *endpoint,
                               viaHttpProxy ? TargetForm::Absolute : TargetForm::Origin, cookies);
  if (!wire) co_return fail(wire.error());
  if (viaHttpProxy)
    if (auto auth = ProxyAuthorization(*plan.proxy); !auth.empty())
      wire->set(beasthttp::field::proxy_authorization, auth);
  const bool isHead = wire->method() == beasthttp::verb::head;
  // Governs only the return to the pool; whether a pooled connection is taken depends on the mode
  // alone.
  const bool mayReuse = mode != Mode::TakeOver && !wantsClose(request.headers);

  const auto timeout = request.timeout.value_or(options.timeout);
  const std::size_t maxBody = request.maxBodySize.value_or(options.maxBodySize);
  const auto start = Clock::now();
  // Shared with the watchdog's callback, which keeps the guard alive for as long as it may run.
  auto guard = std::make_shared<CallGuard>();
  auto ex = co_await asio::this_coro::executor;
  std::optional<net::Watchdog> watchdog;
  // A timeout of zero makes no watchdog, so expired stays false and the call has no overall limit.
  if (timeout > net::Duration::zero()) watchdog.emplace(ex, timeout, [guard] { guard->expire(); });

  Dialer dial = options.dial;
  if (!dial)
    dial = [&options, start, timeout](std::string host,
                                      uint16_t port) -> asio::awaitable<Result<net::Stream>> {
      // The dial gets the smaller of its own limit and what is left of the call: 55 s into a 60 s
      // call, a 10 s dial limit shrinks to 5 s. The floor of 1 ms keeps an overdue call from
      // passing a negative limit.
      auto limit = options.dialTimeout;
      if (timeout > net::Duration::zero())
        limit = std::min(limit, std::max<net::Duration>(timeout - (Clock::now() - start), 1ms));
      co_return co_await net::Dial(std::move(host), port, limit);
    };
  const ConnectSettings settings{dial, options.tls, options.handshakeTimeout,
                                 options.maxHeaderSize};
  const std::string key = ConnectionKey(plan);

  // At most two passes: mayRetry requires attempt 0, so a second failure is final.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<ClientConn> conn;
    if (mode != Mode::TakeOver) conn = state->idle.Take(key);
    if (!conn) {
      auto opened =
          co_await OpenConnection(plan, settings, [&](const net::Stream& s) { guard->watch(s); });
      // Checked before the error, because closing the stream makes the opening fail with a code
      // that hides the timeout.
      if (guard->expired) co_return fail(timeoutError(false));
      if (!opened) co_return fail(opened.error());
      conn = std::make_unique<ClientConn>();
      conn->stream = std::move(*opened);
      conn->key = key;
    }
    // A pooled connection has not passed through the callback above, so the guard learns of it
    // here.
    guard->watch(conn->stream);
    // A kept-alive connection that the server closed meanwhile fails before any reply byte;
    // the request then goes once more on a new connection.
    const bool mayRetry = conn->reused && attempt == 0;

    auto [writeError, written] =
        co_await beasthttp::async_write(conn->stream, *wire, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (writeError) {
      if (guard->expired) co_return fail(timeoutError(false));
      if (mayRetry) continue;
      co_return fail(Error(writeError));
    }

    std::optional<beasthttp::response_parser<beasthttp::buffer_body>> parser;
    beast::error_code ec;
    // Outlives the parsers below: once an informational reply has arrived, a later failure must
    // not send the request again.
    bool gotAny = false;
    do {  // informational replies (103 and the like) come before the real one
      // A parser handles one message, so each informational reply needs a new one with its limits
      // set again. Status 101 ends the loop as a final reply, since the protocol changes behind
      // it.
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(options.maxHeaderSize));
      parser->body_limit(maxBody);
      // A reply to HEAD may announce a Content-Length but carries no body; without this the parser
      // would wait for those bytes.
      if (isHead) parser->skip(true);
      std::tie(ec, std::ignore) = co_await beasthttp::async_read_header(
          conn->stream, conn->buffer, *parser, asio::as_tuple(asio::use_awaitable));
      gotAny = gotAny || parser->got_some();
    } while (!ec && parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);
    if (ec) {
      if (guard->expired) co_return fail(timeoutError(false));
      // The buffer is checked too, as it may hold received bytes that the parser has not consumed
      // yet.
      if (mayRetry && !gotAny && conn->buffer.size() == 0) continue;
      co_return fail(readError(ec, maxBody));
    }

    Outcome out;
    out.response = headOf(*parser);
    if (options.jar)
      options.jar->SetCookies(*endpoint, path, out.response.headerValues("Set-Cookie"));

    if (mode == Mode::TakeOver) {
      // The limit ends with the head: from here on it must not close a stream that belongs to the
      // caller.
      if (!guard->release()) co_return fail(timeoutError(false));
      auto leftover = beast::buffers_to_string(conn->buffer.data());
      out.taken = WithPrefix(std::move(leftover), std::move(conn->stream));
      conn->stream = net::Stream();
      co_return out;
    }
    // A refusal leaves the body unread, so the connection is dropped with conn instead of being
    // pooled.
    if (mode == Mode::Streamed && sink->onHead)
      if (auto accepted = sink->onHead(out.response); !accepted) co_return fail(accepted.error());

    std::array<char, 16384> chunk;
    while (!parser->is_done()) {
      auto& body = parser->get().body();
      // The parser moves data and size forward as it fills the chunk, so both are set again before
      // each read.
      body.data = chunk.data();
      body.size = chunk.size();
      std::tie(ec, std::ignore) = co_await beasthttp::async_read(
          conn->stream, conn->buffer, *parser, asio::as_tuple(asio::use_awaitable));
      // This code only means that the chunk is full, not that the read failed.
      if (ec == beasthttp::error::need_buffer) ec = {};
      if (ec) {
        if (guard->expired) co_return fail(timeoutError(true));
        co_return fail(readError(ec, maxBody));
      }
      // size now holds the unused room: 12000 left of 16384 means 4384 new bytes.
      const std::string_view piece(chunk.data(), chunk.size() - parser->get().body().size);
      if (piece.empty()) continue;
      if (mode == Mode::Whole) {
        out.response.body.append(piece);
      } else if (sink->onData) {
        if (auto taken = sink->onData(piece); !taken) co_return fail(taken.error());
      }
    }
    // Must come before the pooling, or a late time limit could close the connection under the next
    // call that takes it.
    if (!guard->release()) co_return fail(timeoutError(true));
    // Bytes left in the buffer would be lost or mistaken for the start of the next reply, so such
    // a connection is not pooled.
    if (mayReuse && parser->keep_alive() && conn->buffer.size() == 0)
      state->idle.Put(std::move(conn));
    co_return out;
  }
}

}  // namespace

asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest request) {
  auto out = co_await call(state_, std::move(request), Mode::Whole, nullptr);
  if (!out) co_return out.error();
  co_return std::move(out->response);
}

// The sink lives in this coroutine's frame, so its address stays valid until call() has finished.
asio::awaitable<Result<ClientResponse>> Client::DoStreamed(ClientRequest request, BodySink sink) {
  auto out = co_await call(state_, std::move(request), Mode::Streamed, &sink);
  if (!out) co_return out.error();
  co_return std::move(out->response);
}

asio::awaitable<Result<TakenOver>> Client::TakeOver(ClientRequest request) {
  auto out = co_await call(state_, std::move(request), Mode::TakeOver, nullptr);
  if (!out) co_return out.error();
  co_return TakenOver{std::move(out->response), std::move(out->taken)};
}

}  // namespace quelt::platform::http
