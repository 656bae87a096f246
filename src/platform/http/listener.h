// An in-memory listener: an accept queue of Streams that in-process servers serve like a socket.
// The queue holds nothing: AcceptClient completes only when a server's Accept has taken the stream,
// so a feeder sees at once whether the server is there. Close ends both sides' waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <string>

#include "platform/error.h"
#include "platform/net/stream.h"

namespace quelt::platform::http {

class Listener {
 public:
  explicit Listener(const boost::asio::any_io_executor& executor);

  // The next handed-over stream; fails with "listener closed" once closed.
  boost::asio::awaitable<Result<net::Stream>> Accept();
  // Hands a stream to the waiting server; fails with "listener closed" once closed.
  boost::asio::awaitable<Result<void>> AcceptClient(net::Stream stream);
  void Close();
  bool Closed() const;
  std::string Addr() const { return "pipe"; }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, net::Stream)>
      channel_;
  std::atomic<bool> closed_{false};
};

}  // namespace quelt::platform::http
