/*
 * Sends a DNS question as an HTTP GET over a pooled connection and decodes the JSON reply. Lookup
 * repeats the exchange on a newly taken connection while the failure is one that may be retried.
 * Afterwards it puts the connection back for the next lookup or destroys it.
 */
#include "doh/lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "doh/endpoint.h"
#include "doh/pool.h"
#include "platform/http/escape.h"
#include "platform/net/watchdog.h"

namespace quelt::doh {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
namespace net = platform::net;

namespace {

// A resolver that takes longer than this for one query is not going to answer.
constexpr std::chrono::seconds exchangeTimeout{10};
constexpr std::size_t maxReplySize = 1 << 20;

Error timedOut() {
  return Error("i/o timeout", net::ErrorCode(asio::error::timed_out));
}

}  // namespace

asio::awaitable<Result<Response>> Lookup(std::string name, int type) {
  const auto endpoint = CurrentEndpoint();
  auto pool = PoolFor(endpoint.address, endpoint.name, true);
  auto conn = co_await pool->Take();
  // A failed dial is reported inside the connection. Destroy leaves dialError in place, so it can
  // still be read afterwards.
  if (conn->dialError) {
    Destroy(*conn);
    co_return *conn->dialError;
  }

  beasthttp::request<beasthttp::empty_body> req{
      beasthttp::verb::get,
      "/dns-query?name=" + platform::http::QueryEscape(name) + "&type=" + std::to_string(type), 11};
  req.set(beasthttp::field::host, endpoint.name);
  req.set(beasthttp::field::accept, "application/dns-json");

  std::optional<beasthttp::response_parser<beasthttp::string_body>> parser;
  const auto ex = co_await asio::this_coro::executor;
  for (int writes = 1;; ++writes) {
    // One watchdog per attempt covers the write and the read together. When it fires it closes the
    // stream, which makes the pending operation fail; a false disarm() then turns that failure
    // into a timeout error.
    net::Watchdog watchdog(ex, exchangeTimeout, [stream = conn->stream] { stream.close(); });
    auto [writeError, written] =
        co_await beasthttp::async_write(conn->stream, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    bool retry = false;
    Error failure;
    if (writeError) {
      failure = watchdog.disarm() ? Error(writeError) : timedOut();
      retry = true;
    } else {
      // A parser holds the state of one message, so each attempt needs a fresh one.
      parser.emplace();
      parser->body_limit(maxReplySize);
      auto [readError, read] = co_await beasthttp::async_read(conn->stream, conn->buffer, *parser,
                                                              asio::as_tuple(asio::use_awaitable));
      (void)read;
      const bool inTime = watchdog.disarm();
      if (!readError) break;
      failure = inTime ? Error(readError) : timedOut();
      // A kept-alive connection that the resolver closed meanwhile fails before any byte of
      // the reply; that counts as a failed write, not as a failed lookup.
      retry = inTime && conn->reused && !parser->got_some() && conn->buffer.size() == 0;
    }
    Destroy(*conn);
    // With defaultLookupRetry at 5, writes runs from 1 to 5 and the fifth failure is returned even
    // if it could be retried.
    if (!retry || writes == defaultLookupRetry) co_return failure;
    conn = co_await pool->Take();
    if (conn->dialError) {
      Destroy(*conn);
      co_return *conn->dialError;
    }
  }

  auto decoded = DecodeResponse(parser->get().body());
  if (!decoded) {
    Destroy(*conn);
    co_return decoded.error();
  }
  // Bytes left in the buffer would be taken for the start of the next reply, so such a connection
  // is not reused.
  if (parser->keep_alive() && conn->buffer.size() == 0)
    pool->Put(std::move(conn));
  else
    Destroy(*conn);
  co_return std::move(*decoded);
}

asio::awaitable<Result<Response>> LookupAddr(std::string name) {
  co_return co_await Lookup(std::move(name), TypeA);
}

}  // namespace quelt::doh
