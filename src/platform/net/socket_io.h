// Socket reads and writes that take what the kernel has ready at once. Asio's own operations try
// the same speculatively but post the result to whichever engine thread is idle, waking it; here a
// ready result is queued as a continuation of the running handler (it stays on this thread), and
// only a socket that would block waits in the reactor.
//
// The socket must be in non-blocking mode. `owner` keeps the socket alive while a wait is pending;
// the handler runs on its own executor and is cancelled through its own slot.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/net/stream.h"

namespace quelt::platform::net {

void ReadSomeNow(std::shared_ptr<const void> owner, asio::ip::tcp::socket& socket,
                 const MutableBuffers& buffers, IoHandler handler);
// One write; may take less than offered.
void WriteSomeNow(std::shared_ptr<const void> owner, asio::ip::tcp::socket& socket,
                  const ConstBuffers& buffers, IoHandler handler);
// Writes all of `bytes` (which must stay valid until the handler runs).
void WriteAllNow(std::shared_ptr<const void> owner, asio::ip::tcp::socket& socket,
                 asio::const_buffer bytes, IoHandler handler);

}  // namespace quelt::platform::net
