/*
 * Closes a wrapped network stream once a read or write on it has been pending for the limit. Each
 * operation stamps its start time into an atomic and goes to the inner stream with a Completion
 * around the caller's handler, which zeroes the stamp before that handler runs. A timer that
 * re-arms itself compares both stamps with the clock. The timer and the pending operations hold
 * shared pointers to the stream, so a shared_ptr must own it before start() or an operation is
 * called.
 */
#include "quelt/modules/api/stall_timeout.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace quelt::api::detail {

namespace asio = boost::asio;
namespace net = platform::net;
using Clock = std::chrono::steady_clock;

std::int64_t nowTicks() {
  // Never 0, which stands for "nothing pending".
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

// Clears the operation's pending mark, then completes the caller's handler. Executor, allocator
// and cancellation slot stay those of the caller's handler.
struct Completion {
  net::IoHandler handler;
  std::atomic<std::int64_t>* since;
  std::shared_ptr<void> keep;  // the stream that owns `since`

  using allocator_type = net::IoHandler::allocator_type;
  allocator_type get_allocator() const { return handler.get_allocator(); }
  using cancellation_slot_type = net::IoHandler::cancellation_slot_type;
  cancellation_slot_type get_cancellation_slot() const { return handler.get_cancellation_slot(); }

  // The order matters. The mark is cleared first, because the handler may start the next operation
  // and set a new mark, which a later clear would wipe; and `since` lies inside the stream that
  // keep.reset() may destroy.
  void operator()(net::ErrorCode ec, std::size_t n) {
    since->store(0);
    auto h = std::move(handler);
    keep.reset();
    std::move(h)(ec, n);
  }
};

}  // namespace quelt::api::detail

// Completion has no executor_type of its own, so this specialization passes on the executor of the
// wrapped handler; `ex` is the fallback when that handler has none.
template <class Executor>
struct boost::asio::associated_executor<quelt::api::detail::Completion, Executor> {
  using type = boost::asio::any_completion_executor;
  static type get(const quelt::api::detail::Completion& c,
                  const Executor& ex = Executor()) noexcept {
    return boost::asio::get_associated_executor(c.handler, ex);
  }
};

namespace quelt::api {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using Clock = std::chrono::steady_clock;
using detail::Completion;
using detail::nowTicks;

class StallTimeoutStream final : public net::StreamImpl,
                                 public std::enable_shared_from_this<StallTimeoutStream> {
 public:
  StallTimeoutStream(net::Stream inner, net::Duration limit)
      : inner_(std::move(inner)), limit_(limit), timer_(inner_.get_executor()) {}

  // The check runs every quarter of the limit while the stream is open.
  void start() {
    timer_.expires_after(limit_ / 4);
    timer_.async_wait([self = shared_from_this()](const net::ErrorCode& ec) { self->check(ec); });
  }

  asio::any_io_executor executor() const override { return inner_.get_executor(); }
  void asyncReadSome(const net::MutableBuffers& buffers, net::IoHandler handler) override {
    // Stamped before the inner call: a read that completed first would otherwise be marked as
    // pending after its end. There is one mark per direction, so one read and one write may be
    // outstanding at a time.
    readSince_.store(nowTicks());
    inner_.impl()->asyncReadSome(
        buffers, net::IoHandler(Completion{std::move(handler), &readSince_, shared_from_this()}));
  }
  void asyncWriteSome(const net::ConstBuffers& buffers, net::IoHandler handler) override {
    writeSince_.store(nowTicks());
    inner_.impl()->asyncWriteSome(
        buffers, net::IoHandler(Completion{std::move(handler), &writeSince_, shared_from_this()}));
  }
  void close() override {
    if (closed_.exchange(true)) return;
    inner_.close();
    // Posted to the timer's executor because a steady_timer must not be used from two threads at
    // once. The cancelled wait then lets go of its shared pointer without waiting for the next
    // check.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  std::string localAddress() const override { return inner_.localAddress(); }
  std::string remoteAddress() const override { return inner_.remoteAddress(); }
  SSL* tlsHandle() const override { return inner_.tlsHandle(); }

 private:
  bool stalled(const std::atomic<std::int64_t>& since) const {
    auto t = since.load();
    // With a limit of 60 s the checks come 15 s apart, so a stuck operation is closed roughly 60
    // to 75 s after it began.
    return t != 0 && Clock::now() - Clock::time_point(Clock::duration(t)) >= limit_;
  }

  void check(const net::ErrorCode& ec) {
    // `closed_` covers a wait that had already expired when close() cancelled the timer: it
    // arrives without an error and would re-arm.
    if (ec || closed_) return;
    if (stalled(readSince_) || stalled(writeSince_)) {
      close();
      return;
    }
    start();
  }

  net::Stream inner_;
  const net::Duration limit_;
  asio::steady_timer timer_;
  std::atomic<std::int64_t> readSince_{0};
  std::atomic<std::int64_t> writeSince_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

net::Stream WithStallTimeout(net::Stream inner, net::Duration limit) {
  auto s = std::make_shared<StallTimeoutStream>(std::move(inner), limit);
  s->start();
  return net::Stream(std::move(s));
}

}  // namespace quelt::api
