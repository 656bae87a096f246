/*
 * Wraps one stream so that it reports a chosen remote address and can send its writes elsewhere.
 * Reads, the executor, the local address and the TLS handle come from the wrapped stream, while
 * writes go to a second stream that defaults to the same one. Closing runs the optional callback
 * once and then closes the wrapped stream.
 */
#include "quelt/modules/resolver/remote_addr_conn.h"

#include <atomic>

#include "platform/net/address.h"

namespace quelt::resolver {
namespace {

namespace net = platform::net;

class RemoteAddrConn final : public net::StreamImpl {
 public:
  // The initializers depend on the order in which the fields are declared: `out_` falls back to
  // the already filled `c_`, and `remoteText_` is made from `remote_`.
  RemoteAddrConn(Stream c, remoteAddr remote, CloseFunc closeFunc, Stream writeTo)
      : c_(std::move(c)),
        out_(writeTo ? std::move(writeTo) : c_),
        remote_(std::move(remote)),
        remoteText_(remote_.String()),
        closeFunc_(std::move(closeFunc)) {}

  net::asio::any_io_executor executor() const override { return c_.get_executor(); }
  void asyncReadSome(const net::MutableBuffers& buffers, net::IoHandler handler) override {
    c_.impl()->asyncReadSome(buffers, std::move(handler));
  }
  void asyncWriteSome(const net::ConstBuffers& buffers, net::IoHandler handler) override {
    out_.impl()->asyncWriteSome(buffers, std::move(handler));
  }
  void close() override {
    // close() may come from several threads; the action runs for the first only.
    if (!closed_.exchange(true) && closeFunc_) closeFunc_(remote_);
    // Runs on every call, even after the callback has fired; a separate `out_` is left open for
    // its owner to close.
    c_.close();
  }
  std::string localAddress() const override { return c_.localAddress(); }
  std::string remoteAddress() const override { return remoteText_; }
  SSL* tlsHandle() const override { return c_.tlsHandle(); }

 private:
  Stream c_;
  Stream out_;  // where writes go: `c_`, or the flow itself
  remoteAddr remote_;
  std::string remoteText_;  // asked for on every request of the connection
  CloseFunc closeFunc_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string remoteAddr::String() const {
  return net::JoinHostPort(address, std::to_string(port));
}

Stream NewRemoteAddrConn(Stream c, remoteAddr remote, CloseFunc closeFunc, Stream writeTo) {
  return Stream::make<RemoteAddrConn>(std::move(c), std::move(remote), std::move(closeFunc),
                                      std::move(writeTo));
}

}  // namespace quelt::resolver
