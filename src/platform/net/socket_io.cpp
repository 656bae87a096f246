#include "platform/net/socket_io.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "platform/net/pending_io.h"

namespace quelt::platform::net {
namespace {

using Socket = asio::ip::tcp::socket;

// One step of an operation: try the socket; when it would block, wait until it is ready (on the
// handler's executor, cancelled with the handler) and try again.
template <class Try>
struct WhenReady {
  std::shared_ptr<const void> owner;
  Socket* socket;
  Socket::wait_type wait;
  Try attempt;  // bool(ErrorCode&, std::size_t&): true when the operation is done
  IoHandler handler;
  std::size_t done = 0;

  // Called outside any completion: a finished result is deferred, never run here.
  void start() {
    ErrorCode ec;
    if (attempt(*socket, ec, done))
      return PostCompletion(std::move(handler), socket->get_executor(), ec, done);
    arm();
  }

  void operator()(ErrorCode ec) {
    if (!ec && !attempt(*socket, ec, done)) return arm();
    BatchScope scope;
    std::move(handler)(ec, done);  // already on the handler's executor
  }

  void arm() {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = HandlerExecutor(handler, socket->get_executor());
    Socket& s = *socket;
    const auto w = wait;
    s.async_wait(w, asio::bind_cancellation_slot(
                        slot, asio::bind_executor(std::move(ex), std::move(*this))));
  }
};

template <class Try>
void Start(std::shared_ptr<const void> owner, Socket& socket, Socket::wait_type wait, Try attempt,
           IoHandler handler) {
  WhenReady<Try>{std::move(owner), &socket, wait, std::move(attempt), std::move(handler)}.start();
}

// A reactor read's handler, holding the socket's owner while it is pending.
struct ReadDone {
  std::shared_ptr<const void> owner;
  IoHandler handler;
  void operator()(ErrorCode ec, std::size_t n) {
    BatchScope scope;
    std::move(handler)(ec, n);
  }
};

}  // namespace

void ReadSome(std::shared_ptr<const void> owner, Socket& socket, const MutableBuffers& buffers,
              IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, socket.get_executor());
  socket.async_read_some(
      buffers, asio::bind_cancellation_slot(
                   slot, asio::bind_executor(std::move(ex),
                                             ReadDone{std::move(owner), std::move(handler)})));
}

void WriteSomeNow(std::shared_ptr<const void> owner, Socket& socket, const ConstBuffers& buffers,
                  IoHandler handler) {
  Start(
      std::move(owner), socket, Socket::wait_write,
      [buffers](Socket& s, ErrorCode& ec, std::size_t& n) {
        n = s.write_some(buffers, ec);
        return ec != asio::error::would_block;
      },
      std::move(handler));
}

void WriteAllNow(std::shared_ptr<const void> owner, Socket& socket, asio::const_buffer bytes,
                 IoHandler handler) {
  Start(
      std::move(owner), socket, Socket::wait_write,
      [bytes](Socket& s, ErrorCode& ec, std::size_t& n) {
        while (n < bytes.size()) {
          std::size_t w = s.write_some(bytes + n, ec);
          if (ec == asio::error::would_block) {
            ec = {};
            return false;
          }
          if (ec) return true;
          n += w;
        }
        return true;
      },
      std::move(handler));
}

}  // namespace quelt::platform::net
