// Reads of a message head or of one body piece, as Beast's async_read_header and async_read_some
// do them, except that bytes already buffered are parsed at once: Beast completes such a read
// through a post, a hand-off to another engine thread on every request of a kept-alive
// connection.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>

#include "platform/net/stream.h"

namespace quelt::platform::http {

// Parses what is buffered without reading; the parser wanting more bytes is no error.
template <class Parser>
boost::system::error_code ParseBuffered(boost::beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  if (buffer.size() > 0) {
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == boost::beast::http::error::need_more) ec = {};
  }
  return ec;
}

// The bytes still to come of a body of known length when none of it is buffered: the reader may
// then take them from the stream straight into its own buffer, past the parser, which would copy
// every byte once more. Nothing for a chunked or finished body, or while bytes wait in `buffer`
// (they go through the parser first).
template <class Parser>
std::optional<std::uint64_t> UnbufferedBodyLeft(const Parser& parser,
                                                const boost::beast::flat_buffer& buffer) {
  if (parser.is_done() || parser.chunked() || buffer.size() > 0) return std::nullopt;
  auto left = parser.content_length_remaining();
  return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
}

// A read past the parser that ended early, reported as the parser reports a body cut short.
inline boost::system::error_code BodyCutShort(boost::system::error_code ec) {
  return ec == boost::asio::error::eof ? boost::beast::http::error::partial_message : ec;
}

namespace detail {

// Parses what is buffered, reading from `stream` while the parser needs more; with `wholeHead`
// it goes on until the head is complete. One coroutine either way: a head read is one frame.
// A read asks for at least `want` bytes (at most 256 KiB).
template <class Parser>
boost::asio::awaitable<boost::system::error_code> readParsed(net::Stream& stream,
                                                             boost::beast::flat_buffer& buffer,
                                                             Parser& parser, bool wholeHead,
                                                             std::size_t want) {
  namespace beast = boost::beast;
  if (wholeHead && parser.is_header_done()) co_return boost::system::error_code();
  boost::system::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != beast::http::error::need_more) {
        if (ec || !wholeHead || parser.is_header_done()) co_return ec;
        continue;
      }
      ec = {};
    }
    constexpr std::size_t kMaxWant = 256 * 1024;
    const std::size_t size =
        std::min(std::max(std::min(want, kMaxWant), beast::read_size(buffer, 65536)),
                 buffer.max_size() - buffer.size());
    if (size == 0) co_return beast::http::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(
        buffer.prepare(size), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (rec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return beast::http::error::end_of_stream;
      parser.put_eof(ec);
      if (ec || !wholeHead || parser.is_header_done()) co_return ec;
      continue;
    }
    if (rec) co_return rec;
  }
}

}  // namespace detail

// Parses what is buffered, reading from `stream` only while the parser needs more. A body
// piece of `want` bytes is read as such: Beast's own read size stays at 512 bytes while the
// buffer is small, so a large body would come (and be passed on) in 512-byte pieces.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> ReadSome(net::Stream& stream,
                                                           boost::beast::flat_buffer& buffer,
                                                           Parser& parser, std::size_t want = 0) {
  return detail::readParsed(stream, buffer, parser, false, want);
}

// Reads until the parser has the whole head.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> ReadHeader(net::Stream& stream,
                                                             boost::beast::flat_buffer& buffer,
                                                             Parser& parser) {
  return detail::readParsed(stream, buffer, parser, true, 0);
}

}  // namespace quelt::platform::http
