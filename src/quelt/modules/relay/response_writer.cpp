#include "quelt/modules/relay/response_writer.h"

namespace quelt::relay {

boost::asio::awaitable<Result<std::size_t>> ResponseWriter::Write(boost::asio::const_buffer data) {
  auto n = co_await writer_.Write(data);
  // Only a successful write counts, by the bytes it reports.
  if (n) written_ += static_cast<std::int64_t>(*n);
  co_return n;
}

boost::asio::awaitable<Result<void>> ResponseWriter::Close() {
  // Nothing is closed here: the wrapped writer belongs to the server.
  co_return platform::ok();
}

}  // namespace quelt::relay
