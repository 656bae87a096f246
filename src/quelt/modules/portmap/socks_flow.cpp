/*
 * Joins a local client to a destination through a SOCKS5 handshake carried over a pool flow.
 * connectToSocks installs a HandOverEnd as the flow's client, so the handshake can read what
 * arrives, while its writes go straight to the flow. After a successful dial, HandOver puts the
 * real client in that place and RelayConn carries the rest. HandOverEnd keeps the bytes in order
 * across the switch: buffered ones first, then a waiting write, then new ones.
 */
#include "quelt/modules/portmap/socks_flow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/pending_io.h"
#include "platform/net/pipe.h"
#include "quelt/modules/trace/trace.h"
#include "socks/v5/dial.h"
#include "tunnel/relay_conn.h"

namespace quelt::portmap {

using platform::ok;

namespace asio = boost::asio;
namespace net = platform::net;
using net::ErrorCode;
using net::IoHandler;
using net::Stream;

const tunnel::Flow& socksFlow() {
  static const tunnel::Flow flow = [] {
    tunnel::Flow f;
    f.Protocol = "tcp";
    f.DestHost = std::string(socksFlowHost);
    f.SrcPort = socksFlowPort;
    return f;
  }();
  return flow;
}

namespace {

// HandOverEnd calls this with mutex_ held, so the handler is posted, not run inline: one that
// started another read or write at once would lock the same mutex again.
void complete(const asio::any_io_executor& ex, IoHandler handler, ErrorCode ec, std::size_t n) {
  net::PostCompletion(std::move(handler), ex, ec, n);
}

}  // namespace

// The flow's local end while the handshake runs: the frame reader writes into it, the handshake
// side reads from it. A write that finds the buffer full waits (as a pipe would) until the
// handshake reads or the hand-over passes it on.
class HandOverEnd final : public net::StreamImpl {
 public:
  explicit HandOverEnd(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::any_io_executor executor() const override { return ex_; }
  std::string localAddress() const override { return "pipe"; }
  std::string remoteAddress() const override { return "pipe"; }

  void asyncWriteSome(const net::ConstBuffers& buffers, IoHandler handler) override {
    std::unique_lock lock(mutex_);
    if (target_) {
      // The target is copied and the lock released first, so no client I/O starts under mutex_.
      // This test precedes the one for closed_, so after the hand-over writes go to the client
      // even if this end is closed.
      Stream target = target_;
      lock.unlock();
      target.async_write_some(buffers, std::move(handler));
      return;
    }
    if (closed_) return complete(ex_, std::move(handler), asio::error::broken_pipe, 0);
    // Only the buffer descriptors are kept, so the writer's memory must stay valid until its
    // handler runs. There is a single slot, hence at most one write may be outstanding; the same
    // holds for reads.
    pendingWrite_ = buffers;
    // Swapped in: move assignment of any_completion_handler recurses in this Asio version.
    writeHandler_.swap(handler);
    // During a flush the write must stay waiting: handOver has already emptied the buffer and will
    // not look at it again, so bytes absorbed now would be lost.
    if (!flushing_) absorb();
    wakeReader();
  }

  void asyncReadSome(const net::MutableBuffers& buffers, IoHandler handler) override {
    std::lock_guard lock(mutex_);
    pendingRead_ = buffers;
    readHandler_.swap(handler);
    wakeReader();
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // A waiting write fails, whereas a waiting read is woken below and sees the end.
    if (writeHandler_) {
      pendingWrite_.reset();
      complete(ex_, std::move(writeHandler_), asio::error::broken_pipe, 0);
    }
    wakeReader();
  }

  // Call this once the handshake has finished reading, because later data goes to the client and
  // no longer wakes a reader here.
  asio::awaitable<Result<void>> handOver(Stream client) {
    std::vector<std::uint8_t> leftover;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Error("socks flow closed");
      // Until target_ is set, a new write waits in its slot and so cannot overtake the leftover,
      // which is sent without the lock because a mutex must not be held across co_await.
      flushing_ = true;
      // If 15 bytes were buffered and the handshake read 10, offset_ is 10 and the last 5 belong
      // to the client.
      leftover.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end());
      buffer_.clear();
      offset_ = 0;
    }
    if (!leftover.empty()) {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(leftover),
                                                asio::as_tuple(asio::use_awaitable));
      // flushing_ stays set on this path; a write that is waiting completes when the caller closes
      // this end.
      if (ec) co_return Error(ec);
    }
    std::optional<net::ConstBuffers> waiting;
    IoHandler handler;
    {
      std::lock_guard lock(mutex_);
      flushing_ = false;
      target_ = client;
      waiting = std::move(pendingWrite_);
      pendingWrite_.reset();
      handler.swap(writeHandler_);
    }
    // The waiting write keeps its own handler, so the writer learns the client's actual result. No
    // newer write can get ahead, as the writer still has this one outstanding.
    if (handler) client.async_write_some(*waiting, std::move(handler));
    co_return ok();
  }

 private:
  // Takes the waiting write into the buffer when it fits (under mutex_).
  void absorb() {
    if (!writeHandler_) return;
    // The limit looks at the unread bytes alone, not at the size of the new write. A buffer one
    // byte below capacity therefore takes a 1000-byte write whole and ends 999 bytes above it.
    if (buffer_.size() - offset_ >= net::kPipeCapacity) return;
    std::size_t n = 0;
    for (const auto& b : *pendingWrite_) {
      auto p = static_cast<const std::uint8_t*>(b.data());
      buffer_.insert(buffer_.end(), p, p + b.size());
      n += b.size();
    }
    pendingWrite_.reset();
    complete(ex_, std::move(writeHandler_), {}, n);
  }

  // Completes a waiting read from the buffer, or with the end once closed (under mutex_).
  void wakeReader() {
    if (!readHandler_) return;
    // The end is reported only when the buffer is drained, so closing loses no bytes already taken
    // in.
    if (offset_ == buffer_.size()) {
      if (!closed_) return;
      complete(ex_, std::move(readHandler_), asio::error::eof, 0);
      return;
    }
    std::size_t n = 0;
    for (const auto& b : *pendingRead_) {
      std::size_t take = std::min(b.size(), buffer_.size() - offset_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), take,
                  static_cast<std::uint8_t*>(b.data()));
      offset_ += take;
      n += take;
      if (offset_ == buffer_.size()) break;
    }
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    pendingRead_.reset();
    complete(ex_, std::move(readHandler_), {}, n);
    // The read may have made room, so a waiting write gets another chance; without this it could
    // stay stuck.
    if (!flushing_) absorb();
  }

  const asio::any_io_executor ex_;
  std::mutex mutex_;
  std::vector<std::uint8_t> buffer_;
  // Bytes of buffer_ before this index have been read. It never passes buffer_.size() and returns
  // to 0 when the buffer is drained.
  std::size_t offset_ = 0;
  bool closed_ = false;
  bool flushing_ = false;
  // Empty until the hand-over; once set, writes bypass the buffer.
  Stream target_;
  std::optional<net::MutableBuffers> pendingRead_;
  IoHandler readHandler_;
  std::optional<net::ConstBuffers> pendingWrite_;
  IoHandler writeHandler_;
};

namespace {

// The handshake's side: reads what the flow delivered, writes become the flow's Data frames.
class HandshakeSide final : public net::StreamImpl {
 public:
  HandshakeSide(std::shared_ptr<HandOverEnd> end, std::shared_ptr<tunnel::Conn> flow)
      : end_(std::move(end)), flow_(std::move(flow)) {}
  asio::any_io_executor executor() const override { return end_->executor(); }
  std::string localAddress() const override { return "pipe"; }
  std::string remoteAddress() const override { return "pipe"; }
  void asyncReadSome(const net::MutableBuffers& b, IoHandler h) override {
    end_->asyncReadSome(b, std::move(h));
  }
  void asyncWriteSome(const net::ConstBuffers& b, IoHandler h) override {
    flow_->asyncWriteSome(b, std::move(h));
  }
  // Closes the local end only. The flow stays open and has to be closed separately, as
  // ServeThroughSocks does on failure.
  void close() override { end_->close(); }

 private:
  std::shared_ptr<HandOverEnd> end_;
  std::shared_ptr<tunnel::Conn> flow_;
};

}  // namespace

Result<SocksFlow> connectToSocks(const std::shared_ptr<tunnel::ConnPool>& pool) {
  if (!pool) return Error("no relays available");
  auto flow = pool->ServiceRelay(socksFlow().ID());
  if (!flow) return flow.error();
  // The end becomes the flow's client before the handshake sends anything, so that the reply has
  // somewhere to go.
  auto end = std::make_shared<HandOverEnd>((*flow)->executor());
  (*flow)->SetClient(Stream(end));
  return SocksFlow{Stream::make<HandshakeSide>(end, *flow), *flow, end};
}

asio::awaitable<Result<void>> HandOver(SocksFlow& socks, Stream client) {
  // The end switches before the flow does: a frame still written to the old end in between is
  // passed on to the client, so nothing is lost.
  auto handed = co_await socks.end->handOver(client);
  if (!handed) co_return handed.error();
  socks.flow->SetClient(client);
  co_return ok();
}

asio::awaitable<Result<void>> ServeThroughSocks(SocksFlow socks, Stream client,
                                                std::string destination, std::uint16_t port) {
  auto dialed = co_await socks::v5::Dial(socks.near, destination, port, kSocksHandshakeTimeout);
  if (dialed) dialed = co_await HandOver(socks, client);
  // A failed dial and a failed hand-over share this path. Closing `near` also releases a write
  // still waiting in the end.
  if (!dialed) {
    client.close();
    socks.near.close();
    socks.flow->Close();
    co_return dialed.error();
  }
  // Drops this task's references to the handshake objects, which would otherwise last as long as
  // the relay.
  socks.near = Stream();
  socks.end.reset();
  trace::Debug("execute SOCKS connect to upstream service");
  co_await tunnel::RelayConn(client, Stream(socks.flow));
  co_return ok();
}

}  // namespace quelt::portmap
