// What one server connection's keep-alive loop, request body reader and response writer share:
// the stream, the read buffer and parser of the current request, and the turn-taking of writes
// (internal to the server).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "platform/net/watchdog.h"

namespace quelt::platform::http::detail {

// Unread request body the server still drains after the handler to keep the connection.
constexpr std::size_t kMaxPostHandlerRead = 256 * 1024;

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A malformed message, as against a connection that ended or broke.
bool isParseError(const boost::system::error_code& ec);

struct ConnState {
  ConnState(net::Stream s, const boost::asio::any_io_executor& ex)
      : stream(std::move(s)), gate(ex) {
    gate.expires_at(boost::asio::steady_timer::time_point::max());
  }

  net::Stream stream;
  boost::beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::uint64_t generation = 0;  // one per request; a body of an older request reads nothing
  bool expectContinue = false;
  bool continueSent = false;
  bool headStarted = false;
  bool broken = false;
  bool badBody = false;  // the request body is malformed: answer, then close
  bool writing = false;
  boost::asio::steady_timer gate;  // wakes writers waiting for `writing` to clear
  // The limits of the wait for a request and of its head's arrival, made on first use.
  std::optional<net::Deadline> idleLimit;
  std::optional<net::Deadline> headLimit;
  // The rest of a body of known length, once nothing of it is buffered, is read from the stream
  // straight into the reader's buffer (the parser would copy every byte once more): the bytes of
  // it still to come. The parser is not told of them.
  boost::optional<std::uint64_t> directLeft;

  bool bodyDone() const { return directLeft ? *directLeft == 0 : parser->is_done(); }
  boost::optional<std::uint64_t> bodyLeft() const {
    return directLeft ? directLeft : parser->content_length_remaining();
  }

  // The body reader (100 Continue) and the response writer may run in parallel tasks of one
  // request; their writes take turns here.
  boost::asio::awaitable<Result<void>> writeAll(std::span<const boost::asio::const_buffer> buffers);
  boost::asio::awaitable<Result<void>> writeAll(boost::asio::const_buffer one);

  boost::asio::awaitable<Result<std::size_t>> readBody(boost::asio::mutable_buffer out);

  // Never past the body's end: the bytes behind it are the next request's.
  boost::asio::awaitable<Result<std::size_t>> readDirect(boost::asio::mutable_buffer out);
};

}  // namespace quelt::platform::http::detail
