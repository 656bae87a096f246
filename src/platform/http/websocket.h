// The server end of a WebSocket (RFC 6455) on a request of the HTTP server: the handshake takes
// the connection over; then text messages go out and whatever the peer sends is read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace quelt::platform::http {

class WebSocket {
 public:
  // Answers the upgrade request; a request that is no valid upgrade gets 400 and an error.
  static boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Accept(ResponseWriter& w,
                                                                           Request& r);

  ~WebSocket();
  // One text message; at most one write at a time.
  boost::asio::awaitable<Result<void>> WriteText(std::string_view text);
  // Reads and drops messages until the connection ends (a close, an error or Close()).
  boost::asio::awaitable<void> DiscardUntilClosed();
  // Ends the connection; pending reads and writes fail.
  void Close();

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::platform::http
