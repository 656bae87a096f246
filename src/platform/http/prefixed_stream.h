// A stream that first hands out bytes already read from the connection beneath it, so a
// connection taken over after an HTTP response head loses none of what followed the head.
#pragma once

#include <string>

#include "platform/net/stream.h"

namespace quelt::platform::http {

class PrefixedStream : public net::StreamImpl {
 public:
  PrefixedStream(std::string prefix, net::Stream next);

  net::asio::any_io_executor executor() const override;
  void asyncReadSome(const net::MutableBuffers& buffers, net::IoHandler handler) override;
  void asyncWriteSome(const net::ConstBuffers& buffers, net::IoHandler handler) override;
  void close() override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  SSL* tlsHandle() const override;
  // The prefix only comes before reads: writes may go straight to the socket beneath.
  int nativeSocket() const override;
  void offloadBulkWrites(const net::asio::any_io_executor& helper, std::size_t threshold) override;
  void asyncWriteBatches(std::span<const std::uint8_t> first, const BatchSource& next,
                         net::IoHandler handler) override;

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  net::Stream next_;
};

// `next` itself when there is nothing to replay.
net::Stream WithPrefix(std::string prefix, net::Stream next);

}  // namespace quelt::platform::http
