/*
 * Creates the in-memory listener and hands streams to it, logging only a successful hand-over; a
 * failure goes back to the caller, which must still end the flow.
 */
#include "quelt/modules/resolver/listener.h"

#include "quelt/modules/trace/trace.h"

namespace quelt::resolver {

std::shared_ptr<Listener> NewListener(const boost::asio::any_io_executor& executor) {
  return std::make_shared<Listener>(executor);
}

boost::asio::awaitable<Result<void>> AcceptClient(Listener& listener,
                                                  platform::net::Stream stream) {
  auto taken = co_await listener.AcceptClient(std::move(stream));
  if (taken) trace::Debug("listener: accepted new client");
  co_return taken;
}

}  // namespace quelt::resolver
