/*
 * Wraps a stream in a forwarding layer whose remote address is a stored string; reads, writes and
 * close go straight to the wrapped stream, which completes the handlers itself.
 */
#include "platform/net/remote_addr_stream.h"

namespace quelt::platform::net {
namespace {

// Calls not overridden here keep StreamImpl's defaults: writeSomeNow, for one, reports would_block
// even over a pipe end.
class RemoteAddrStream final : public StreamImpl {
 public:
  RemoteAddrStream(Stream inner, std::string remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}

  asio::any_io_executor executor() const override { return inner_.get_executor(); }
  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    inner_.impl()->asyncReadSome(buffers, std::move(handler));
  }
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    inner_.impl()->asyncWriteSome(buffers, std::move(handler));
  }
  void close() override { inner_.close(); }
  std::string localAddress() const override { return inner_.localAddress(); }
  std::string remoteAddress() const override { return remote_; }
  SSL* tlsHandle() const override { return inner_.tlsHandle(); }

 private:
  Stream inner_;
  std::string remote_;
};

}  // namespace

// `inner` must not be empty, since all forwards but close() dereference its impl.
Stream WithRemoteAddress(Stream inner, std::string remoteAddress) {
  return Stream::make<RemoteAddrStream>(std::move(inner), std::move(remoteAddress));
}

}  // namespace quelt::platform::net
