// A type-erased async byte stream: the one connection type of the engine. TCP sockets, TLS
// streams, in-memory pipe ends, flow connections and wrappers all implement StreamImpl; Stream
// is the handle that Beast, asio::async_read/write and asio::ssl::stream work on.
//
// Contract: at most one read and one write outstanding at a time, both initiated from one
// executor (strand); close() may be called from any thread, is idempotent, and completes pending
// operations with an error. Copies of a Stream share one connection, like a socket handle.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace quelt::platform::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A fixed array of up to kMax non-empty buffers copied from any buffer sequence. Read_some and
// write_some may transfer less than offered, so buffers past kMax are simply left for the next
// call.
template <class Buffer, std::size_t N>
class BufferArray {
 public:
  static constexpr std::size_t kMax = N;

  BufferArray() = default;
  template <class Sequence>
  explicit BufferArray(const Sequence& seq) {
    auto end = asio::buffer_sequence_end(seq);
    for (auto it = asio::buffer_sequence_begin(seq); it != end && count_ < kMax; ++it) {
      Buffer b(*it);
      if (b.size() == 0) continue;
      buffers_[count_++] = b;
      total_ += b.size();
    }
  }

  const Buffer* begin() const { return buffers_.data(); }
  const Buffer* end() const { return buffers_.data() + count_; }
  std::size_t count() const { return count_; }
  std::size_t totalSize() const { return total_; }

  // Drops the first `n` bytes (what a write_some took).
  void consume(std::size_t n) {
    n = std::min(n, total_);
    total_ -= n;
    std::size_t gone = 0;
    while (gone < count_ && n >= buffers_[gone].size()) n -= buffers_[gone++].size();
    if (n > 0) buffers_[gone] += n;
    std::copy(buffers_.begin() + gone, buffers_.begin() + count_, buffers_.begin());
    count_ -= gone;
  }

 private:
  std::array<Buffer, kMax> buffers_{};
  std::size_t count_ = 0;
  std::size_t total_ = 0;
};

// Reads stay small: an idle flow keeps one pending read, and its buffers live in it. A write may
// gather a whole batch of frames (as many buffers as Asio prepares for one write_some).
using MutableBuffers = BufferArray<asio::mutable_buffer, 16>;
using ConstBuffers = BufferArray<asio::const_buffer, 64>;

// asio::transfer_all offers write_some at most 64 KiB per call. The data path offers all that is
// left instead, so one call takes a whole batch: one system call, one run of frames.
struct TransferAllAtOnce {
  std::size_t operator()(const ErrorCode& ec, std::size_t) const {
    return ec ? 0 : static_cast<std::size_t>(-1);
  }
};

using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;

// The executors a shard hands out: its io_context's, plain or holding work.
using PlainExecutor = asio::io_context::executor_type;
using TrackedExecutor = std::decay_t<decltype(asio::prefer(
    std::declval<PlainExecutor>(), asio::execution::outstanding_work.tracked))>;

// The executor's target when it is a `T`, else null. The type's name is compared by address
// first: Asio's own check compares the names' text when they differ, which every completion
// pays several times (a plain executor is no tracked one, and neither is a strand). A type's
// name is one object in this program; were it not, a match missed here only costs speed.
template <class T, class Executor>
const T* TargetOf(const Executor& ex) {
  if (ex.target_type().name() != typeid(T).name()) return nullptr;
  return ex.template target<T>();
}

// The handler's executor, asked with the io_context executor under `fallback` as the candidate.
// An any_io_executor candidate (or a handler bound to one) is wrapped once more in the erased
// handler's executor type, which does not fit its inline storage and costs an allocation per
// operation; a plain io_context executor fits.
inline asio::any_completion_executor HandlerExecutor(const IoHandler& handler,
                                                     const asio::any_io_executor& fallback) {
  if (auto* plain = TargetOf<PlainExecutor>(fallback))
    return asio::get_associated_executor(handler, *plain);
  if (auto* tracked = TargetOf<TrackedExecutor>(fallback))
    return asio::get_associated_executor(handler, *tracked);
  return asio::get_associated_executor(handler, fallback);
}

// Erases a completion handler. A handler whose executor is an any_io_executor over an io_context
// (every coroutine's) is first bound to that io_context executor itself, for the reason above.
template <class Handler>
IoHandler MakeIoHandler(Handler&& handler) {
  using Ex = asio::associated_executor_t<std::decay_t<Handler>>;
  if constexpr (std::is_same_v<Ex, asio::any_io_executor>) {
    auto ex = asio::get_associated_executor(handler);
    if (auto* plain = TargetOf<PlainExecutor>(ex))
      return IoHandler(asio::bind_executor(*plain, std::forward<Handler>(handler)));
    if (auto* tracked = TargetOf<TrackedExecutor>(ex))
      return IoHandler(asio::bind_executor(*tracked, std::forward<Handler>(handler)));
  }
  return IoHandler(std::forward<Handler>(handler));
}

// What every stream implementation provides. Handlers must not be invoked inside the initiating
// call (post them), as Asio requires.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor executor() const = 0;
  virtual void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) = 0;
  virtual void close() = 0;
  // "ip:port" (IPv6 in brackets), or a name such as "pipe" for in-memory streams.
  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;
  // The OpenSSL session of the outermost TLS layer, for ALPN and SNI; null when there is none.
  virtual SSL* tlsHandle() const { return nullptr; }
  // Reads what is ready now without waiting: would_block when nothing is (or the stream cannot
  // read synchronously); 0 bytes with an error at the end. Lets a reader fill buffers it may only
  // hold while it does not wait.
  virtual std::size_t readSomeNow(std::span<const asio::mutable_buffer>, ErrorCode& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // Writes what the stream can take now without waiting: would_block when it takes nothing (or
  // cannot write synchronously). Lets a writer skip holding bytes the stream would take at once.
  virtual std::size_t writeSomeNow(std::span<const asio::const_buffer>, ErrorCode& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // The descriptor of a plain socket stream, for a non-blocking send from another thread while
  // the stream lives (see offloadBulkWrites); -1 for every other stream.
  virtual int nativeSocket() const { return -1; }
  // Lets batches of at least `threshold` bytes written by asyncWriteBatches be prepared and sent
  // on `helper`'s thread while the writer's thread goes on. Streams that cannot ignore it.
  virtual void offloadBulkWrites(const asio::any_io_executor& /*helper*/,
                                 std::size_t /*threshold*/) {}
  // Called on the helper's thread once the batch before is out; returns the next one (empty:
  // no more). Its bytes stay valid and untouched until the next call or the completion.
  using BatchSource = std::function<std::span<const std::uint8_t>()>;
  // Writes `first` and, where offloadBulkWrites allows, each batch `next` returns after it, one
  // after another off the caller's thread. Completes on the caller's thread with the bytes
  // written of the last batch not handed back to `next` (0 when `next` took the last one). Where
  // it does not, this is asyncWriteSome(first), which may take less than all of it.
  virtual void asyncWriteBatches(std::span<const std::uint8_t> first, const BatchSource& /*next*/,
                                 IoHandler handler) {
    asyncWriteSome(ConstBuffers(asio::buffer(first.data(), first.size())), std::move(handler));
  }
  // Ends the stream's own protocol before close(): a TLS layer sends its close_notify (and
  // waits for the peer's); other streams have nothing to say and complete at once.
  virtual void asyncShutdown(IoHandler handler) {
    asio::post(executor(), [h = std::move(handler)]() mutable { std::move(h)(ErrorCode{}, 0); });
  }
  // Watches a stream nobody reads: completes (with no error, 0 bytes) once the peer has sent
  // something or closed, without taking any of it. Runs on the stream's executor and may be
  // started only while no read is outstanding; cancelWaitReadable (from that executor) ends it
  // with operation_aborted. Streams that cannot watch complete with operation_not_supported.
  virtual void asyncWaitReadable(IoHandler handler) {
    asio::post(executor(), [h = std::move(handler)]() mutable {
      std::move(h)(asio::error::operation_not_supported, 0);
    });
  }
  virtual void cancelWaitReadable() {}
};

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Stream;
  using next_layer_type = Stream;

  Stream() = default;
  explicit Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  template <class Impl, class... Args>
  static Stream make(Args&&... args) {
    return Stream(std::make_shared<Impl>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() const { return impl_->executor(); }
  Stream& lowest_layer() { return *this; }
  const Stream& lowest_layer() const { return *this; }

  template <class MutableBufferSequence,
            class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) const {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, StreamImpl* impl, const MutableBuffers& b) {
          impl->asyncReadSome(b, MakeIoHandler(std::move(handler)));
        },
        token, impl_.get(), MutableBuffers(buffers));
  }

  template <class ConstBufferSequence,
            class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) const {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, StreamImpl* impl, const ConstBuffers& b) {
          impl->asyncWriteSome(b, MakeIoHandler(std::move(handler)));
        },
        token, impl_.get(), ConstBuffers(buffers));
  }

  // See StreamImpl::asyncShutdown; completes with (error, 0).
  template <class Token = asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = Token()) const {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, StreamImpl* impl) {
          impl->asyncShutdown(MakeIoHandler(std::move(handler)));
        },
        token, impl_.get());
  }

  void close() const {
    if (impl_) impl_->close();
  }
  std::string localAddress() const { return impl_->localAddress(); }
  std::string remoteAddress() const { return impl_->remoteAddress(); }
  SSL* tlsHandle() const { return impl_->tlsHandle(); }

  StreamImpl* impl() const { return impl_.get(); }
  const std::shared_ptr<StreamImpl>& shared() const { return impl_; }

  friend bool operator==(const Stream& a, const Stream& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<StreamImpl> impl_;
};

}  // namespace quelt::platform::net
