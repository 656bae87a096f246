/*
 * Answers reads from a string first and from the wrapped stream once that string is used up; the
 * other calls go on to the wrapped stream. A single read is served from one source only, so it may
 * complete with fewer bytes than its buffers hold. WithPrefix is the way in and adds the wrapper
 * only when there are bytes to replay.
 */
#include "platform/http/prefixed_stream.h"

#include <cstring>

#include "platform/net/pending_io.h"

namespace quelt::platform::http {

namespace asio = boost::asio;

PrefixedStream::PrefixedStream(std::string prefix, net::Stream next)
    : prefix_(std::move(prefix)), next_(std::move(next)) {}

asio::any_io_executor PrefixedStream::executor() const {
  return next_.get_executor();
}

void PrefixedStream::asyncReadSome(const net::MutableBuffers& buffers, net::IoHandler handler) {
  if (offset_ >= prefix_.size()) {
    next_.impl()->asyncReadSome(buffers, std::move(handler));
    return;
  }
  std::size_t copied = 0;
  for (const auto& b : buffers) {
    // With 10 bytes left and buffers of 4 and 16, this copies 4, then 6, and the read completes
    // with 10.
    const std::size_t n = std::min(b.size(), prefix_.size() - offset_);
    std::memcpy(b.data(), prefix_.data() + offset_, n);
    offset_ += n;
    copied += n;
    if (offset_ == prefix_.size()) break;
  }
  // The memory goes back as soon as the prefix is drained. With the string empty and offset_ at 0,
  // the test at the top (0 >= 0) still sends later reads to next_.
  if (offset_ == prefix_.size()) {
    prefix_.clear();
    prefix_.shrink_to_fit();
    offset_ = 0;
  }
  net::PostCompletion(std::move(handler), next_.get_executor(), {}, copied);
}

void PrefixedStream::asyncWriteSome(const net::ConstBuffers& buffers, net::IoHandler handler) {
  next_.impl()->asyncWriteSome(buffers, std::move(handler));
}

void PrefixedStream::close() {
  next_.close();
}
std::string PrefixedStream::localAddress() const {
  return next_.localAddress();
}
std::string PrefixedStream::remoteAddress() const {
  return next_.remoteAddress();
}
SSL* PrefixedStream::tlsHandle() const {
  return next_.tlsHandle();
}

int PrefixedStream::nativeSocket() const {
  return next_.impl()->nativeSocket();
}

void PrefixedStream::offloadBulkWrites(const asio::any_io_executor& helper, std::size_t threshold) {
  next_.impl()->offloadBulkWrites(helper, threshold);
}

void PrefixedStream::asyncWriteBatches(std::span<const std::uint8_t> first, const BatchSource& next,
                                       net::IoHandler handler) {
  next_.impl()->asyncWriteBatches(first, next, std::move(handler));
}

net::Stream WithPrefix(std::string prefix, net::Stream next) {
  if (prefix.empty()) return next;
  return net::Stream::make<PrefixedStream>(std::move(prefix), std::move(next));
}

}  // namespace quelt::platform::http
