/*
 * Wraps a connected, non-blocking TCP socket as a Stream, with asynchronous operations and
 * immediate ones over the same descriptor. Closing is split in two: close() shuts the connection
 * down, while the descriptor is released with the object, which pending operations can keep alive
 * through shared pointers. Moving a connection to another executor takes the descriptor out of one
 * stream and builds a second stream around it.
 */
#include "platform/net/tcp_stream.h"

#include <sys/socket.h>

#include <atomic>

#include "platform/net/address.h"
#include "platform/net/socket_io.h"

namespace quelt::platform::net {
namespace {

class TcpStream final : public StreamImpl, public std::enable_shared_from_this<TcpStream> {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    ErrorCode ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // readSomeNow and writeSomeNow rely on this: they report would_block where a blocking socket
    // would stall the thread.
    socket_.non_blocking(true, ec);
    // Saved as text now, so the addresses can still be told once the connection is down.
    local_ = SocketAddress(socket_, true);
    remote_ = SocketAddress(socket_, false);
  }

  asio::any_io_executor executor() const override {
    // Asio's get_executor is not a const member, hence the cast; the socket is not changed.
    return const_cast<asio::ip::tcp::socket&>(socket_).get_executor();
  }
  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    ReadSome(shared_from_this(), socket_, buffers, std::move(handler));
  }
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    WriteSomeNow(shared_from_this(), socket_, buffers, std::move(handler));
  }
  std::size_t readSomeNow(std::span<const asio::mutable_buffer> buffers, ErrorCode& ec) override {
    return socket_.read_some(buffers, ec);  // the socket is non-blocking
  }
  std::size_t writeSomeNow(std::span<const asio::const_buffer> buffers, ErrorCode& ec) override {
    return socket_.write_some(buffers, ec);
  }
  // close() only shuts the socket down: the descriptor stays valid until the stream is gone.
  int nativeSocket() const override {
    return const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
  }
  void close() override {
    // The exchange lets one caller through, so closes racing on several threads shut the socket
    // down once.
    if (!closed_.exchange(true)) ShutdownSocket(socket_);
  }
  void asyncWaitReadable(IoHandler handler) override {
    // Waits for readiness without consuming bytes, which is why the handler gets a count of 0. The
    // captured self keeps the socket alive meanwhile.
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this(), h = std::move(handler)](ErrorCode ec) mutable {
                         std::move(h)(ec, 0);
                       });
  }
  void cancelWaitReadable() override {
    ErrorCode ignored;
    // Ends every asynchronous operation pending on the socket, reads and writes included, not just
    // the wait.
    socket_.cancel(ignored);
  }
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }

  // The socket, moved onto `executor` (closed when the descriptor cannot be taken over).
  asio::ip::tcp::socket moveTo(const asio::any_io_executor& executor) {
    ErrorCode ec;
    // The protocol must be read before release(), after which the socket has no descriptor to ask.
    auto protocol = socket_.local_endpoint(ec).protocol();
    auto fd = socket_.release(ec);
    asio::ip::tcp::socket moved(executor);
    if (!ec) moved.assign(protocol, fd, ec);
    return moved;
  }

 private:
  asio::ip::tcp::socket socket_;
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
};

}  // namespace

void ShutdownSocket(asio::ip::tcp::socket& socket) {
  if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

Stream MoveToExecutor(Stream stream, const asio::any_io_executor& executor) {
  auto* tcp = dynamic_cast<TcpStream*>(stream.impl());
  // The cast gives null for streams of another kind. A stream already on the wanted executor keeps
  // its socket and its handles.
  if (!tcp || tcp->executor() == executor) return stream;
  // The new stream runs the constructor again on the moved socket, so its options and addresses
  // are set afresh and it starts out not closed.
  return MakeTcpStream(tcp->moveTo(executor));
}

Stream MakeTcpStream(asio::ip::tcp::socket socket) {
  return Stream::make<TcpStream>(std::move(socket));
}

}  // namespace quelt::platform::net
