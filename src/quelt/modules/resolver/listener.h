// The in-memory listener a rule's in-process server accepts from: the resolvers hand it one
// pipe end per flow, and the inspector replays captured requests through it.
#pragma once

#include <memory>

#include "platform/http/listener.h"

namespace quelt::resolver {

using Listener = platform::http::Listener;

std::shared_ptr<Listener> NewListener(const boost::asio::any_io_executor& executor);

// Hands `stream` to the server waiting on `listener` (completes once the server took it).
boost::asio::awaitable<Result<void>> AcceptClient(Listener& listener, platform::net::Stream stream);

}  // namespace quelt::resolver
