// Socket reads and writes of the data path. Writes take what the kernel has room for at once and
// wait in the reactor only when the socket would block. Reads are the reactor's own: it tries the
// read at once and, when the socket would block, waits for readiness without a re-arm of the
// descriptor (a wait of our own would cost an epoll_ctl on every wait of an interactive flow).
// What a completion that the reactor runs batches on its shard runs as that completion returns
// (BatchScope), not behind the next poll of the reactor.
//
// The socket must be in non-blocking mode. `owner` keeps the socket alive while an operation is
// pending; the handler runs on its own executor and is cancelled through its own slot.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/net/stream.h"

namespace quelt::platform::net {

void ReadSome(std::shared_ptr<const void> owner, asio::ip::tcp::socket& socket,
              const MutableBuffers& buffers, IoHandler handler);
// One write; may take less than offered.
void WriteSomeNow(std::shared_ptr<const void> owner, asio::ip::tcp::socket& socket,
                  const ConstBuffers& buffers, IoHandler handler);
// Writes all of `bytes` (which must stay valid until the handler runs).
void WriteAllNow(std::shared_ptr<const void> owner, asio::ip::tcp::socket& socket,
                 asio::const_buffer bytes, IoHandler handler);

}  // namespace quelt::platform::net
