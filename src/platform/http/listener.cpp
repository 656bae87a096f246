/*
 * Hands streams from AcceptClient to Accept through a channel without a buffer, so a sender waits
 * until a receiver takes its stream. Once Close has run, new calls fail at closed_ and waiting
 * ones end with the channel's error.
 */
#include "platform/http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tuple_token.h"

namespace quelt::platform::http {

Listener::Listener(const boost::asio::any_io_executor& executor) : channel_(executor, 0) {}

boost::asio::awaitable<Result<net::Stream>> Listener::Accept() {
  if (closed_) co_return Error("listener closed");
  auto [ec, stream] = co_await channel_.async_receive(tuple);
  if (ec) co_return Error("listener closed", ec);
  co_return std::move(stream);
}

boost::asio::awaitable<Result<void>> Listener::AcceptClient(net::Stream stream) {
  if (closed_) co_return Error("listener closed");
  auto [ec] = co_await channel_.async_send(boost::system::error_code(), std::move(stream), tuple);
  if (ec) co_return Error("listener closed", ec);
  co_return ok();
}

void Listener::Close() {
  // The exchange lets only the first of several calls close the channel.
  if (closed_.exchange(true)) return;
  channel_.close();
  channel_.cancel();  // close() alone leaves blocked senders waiting
}

bool Listener::Closed() const {
  return closed_;
}

}  // namespace quelt::platform::http
