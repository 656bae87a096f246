/*
 * Lets a caller look at the first bytes of a connection and then hand it on as if nothing had been
 * read. Reads drain the saved bytes before they reach the inner stream; WithReplayedBytes is the
 * only way to get such a stream and returns the inner one as it is when nothing was saved.
 */
#include "platform/http/replay_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/net/pending_io.h"

namespace quelt::platform::http {
namespace {

// Socket-level hooks such as nativeSocket and asyncWriteBatches are not forwarded here, so the
// StreamImpl versions apply.
class ReplayStream final : public net::StreamImpl {
 public:
  ReplayStream(net::Stream inner, std::string bytes)
      : inner_(std::move(inner)), bytes_(std::move(bytes)) {}

  boost::asio::any_io_executor executor() const override { return inner_.get_executor(); }
  void asyncReadSome(const net::MutableBuffers& buffers, net::IoHandler handler) override {
    if (offset_ >= bytes_.size()) return inner_.impl()->asyncReadSome(buffers, std::move(handler));
    std::size_t n = 0;
    for (const auto& b : buffers) {
      // With 5 saved bytes, a 3-byte read gets 3, the next gets the remaining 2, and the one after
      // that goes to the inner stream.
      std::size_t k = std::min(b.size(), bytes_.size() - offset_);
      std::memcpy(b.data(), bytes_.data() + offset_, k);
      offset_ += k;
      n += k;
      if (offset_ >= bytes_.size()) break;
    }
    net::PostCompletion(std::move(handler), inner_.get_executor(), {}, n);
  }
  void asyncWriteSome(const net::ConstBuffers& buffers, net::IoHandler handler) override {
    inner_.impl()->asyncWriteSome(buffers, std::move(handler));
  }
  void close() override { inner_.close(); }
  std::string localAddress() const override { return inner_.localAddress(); }
  std::string remoteAddress() const override { return inner_.remoteAddress(); }
  SSL* tlsHandle() const override { return inner_.tlsHandle(); }

 private:
  net::Stream inner_;
  std::string bytes_;
  // Only grows, up to bytes_.size(); from then on reads bypass bytes_.
  std::size_t offset_ = 0;
};

}  // namespace

net::Stream WithReplayedBytes(net::Stream inner, std::string bytes) {
  if (bytes.empty()) return inner;
  return net::Stream::make<ReplayStream>(std::move(inner), std::move(bytes));
}

}  // namespace quelt::platform::http
