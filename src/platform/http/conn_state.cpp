#include "platform/http/conn_state.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/buffered_read.h"
#include "platform/tuple_token.h"

namespace quelt::platform::http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;

bool isParseError(const boost::system::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(beast::http::error::bad_method).category())
    return false;
  return ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

asio::awaitable<Result<void>> ConnState::writeAll(std::span<const asio::const_buffer> buffers) {
  while (writing) co_await gate.async_wait(tuple);
  if (broken) co_return Error("http: connection broken");
  writing = true;
  // One write_some for the whole answer piece: into a flow that is one batch of frames (and
  // one send on the data connection) instead of one per 64 KiB.
  auto [ec, n] = co_await asio::async_write(stream, buffers, net::TransferAllAtOnce(), tuple);
  writing = false;
  gate.cancel();
  if (ec) {
    broken = true;
    co_return Error::context("http: write", Error(ec));
  }
  co_return ok();
}

asio::awaitable<Result<void>> ConnState::writeAll(asio::const_buffer one) {
  co_return co_await writeAll(std::span<const asio::const_buffer>(&one, 1));
}

asio::awaitable<Result<std::size_t>> ConnState::readBody(asio::mutable_buffer out) {
  auto& p = *parser;
  if (!directLeft) {
    if (auto left = UnbufferedBodyLeft(p, buffer)) directLeft = *left;
  }
  if (directLeft) co_return co_await readDirect(out);
  for (;;) {
    if (p.is_done()) co_return std::size_t{0};
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    p.get().body().more = true;
    // A body of known length asks for no more than is left of it.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(out.size(), p.content_length_remaining().value_or(out.size())));
    auto ec = co_await ReadSome(stream, buffer, p, want);
    std::size_t got = out.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) {
      (isParseError(ec) ? badBody : broken) = true;
      co_return Error::context("http: request body", Error(ec));
    }
    if (got > 0 || p.is_done()) co_return got;
  }
}

asio::awaitable<Result<std::size_t>> ConnState::readDirect(asio::mutable_buffer out) {
  if (*directLeft == 0) co_return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *directLeft));
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(out.data(), want), tuple);
  *directLeft -= n;
  if (n > 0) co_return n;  // an error shows again on the next read
  broken = true;
  co_return Error::context("http: request body", Error(BodyCutShort(ec)));
}

}  // namespace quelt::platform::http::detail
