// A parked read or write of an in-memory stream: the handler, the work that keeps its io_context
// running while it waits, and the per-operation cancellation hook. The owner guards it with its
// own mutex; completion is deferred (see PostCompletion), never run inside the caller.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/net/stream.h"

namespace quelt::platform::net {

// A handler bound to its results, keeping the handler's executor and allocator. (asio::append
// cannot be used: in this Asio version an lvalue any_completion_handler wraps itself.)
struct BoundIoCompletion {
  IoHandler handler;
  ErrorCode ec;
  std::size_t n;

  using allocator_type = IoHandler::allocator_type;
  allocator_type get_allocator() const { return handler.get_allocator(); }
  void operator()() { std::move(handler)(ec, n); }
};

// The executor under a strand (the executor itself when it is none).
inline asio::any_io_executor InnerExecutor(const asio::any_io_executor& ex) {
  if (auto* strand = TargetOf<asio::strand<asio::any_io_executor>>(ex))
    return strand->get_inner_executor();
  if (auto* strand = TargetOf<asio::strand<asio::io_context::executor_type>>(ex))
    return strand->get_inner_executor();
  return ex;
}

// Queues `completion` in this thread's batch when `io` is the shard this thread runs and the
// handler's own executor is that shard itself (no strand); false otherwise. One queued handler then
// runs every completion of the batch in order, so a chain of completions that are ready at once
// costs one pass of the scheduler instead of one poll of the reactor each.
bool BatchCompletion(BoundIoCompletion& completion, const asio::any_io_executor& io);

// Around a completion that the reactor runs (a socket became ready): what it batches runs as soon
// as it returns, before the scheduler polls the reactor again. The reactor poll that a queued
// pass would wait behind costs a system call in the middle of every hop of a round trip (a
// flow's read, its data connection's write). Nested scopes run their batch when the outermost
// one ends.
class BatchScope {
 public:
  BatchScope();
  // Throws what a completion it runs throws, as the scheduler would. While an exception unwinds
  // through it, the batch is left to a queued pass instead.
  ~BatchScope() noexcept(false);
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  int unwinding_;
};

// Runs `handler(ec, n)` later, never inside the caller: batched on this thread (above), or else
// queued on the context of `fallback` as a continuation of the caller (on this thread instead of
// waking another one) and dispatched to the handler's own executor. Never queued on a strand: a
// strand that gets work while it runs hands it to another thread when it finishes. A canceller
// left in the handler's slot finds nothing parked and does nothing.
inline void PostCompletion(IoHandler handler, const asio::any_io_executor& fallback, ErrorCode ec,
                           std::size_t n) {
  BoundIoCompletion completion{std::move(handler), ec, n};
  auto inner = InnerExecutor(fallback);
  if (BatchCompletion(completion, inner)) return;
  asio::defer(inner, std::move(completion));
}

class PendingIo {
 public:
  bool active() const { return static_cast<bool>(handler_); }

  // Parks the handler. `onCancel(id)` runs when the operation's cancellation slot fires; the owner
  // then takes its mutex and calls complete() if the op with that id is still parked.
  template <class OnCancel>
  std::uint64_t park(IoHandler handler, const asio::any_io_executor& ex, OnCancel onCancel) {
    handler_.swap(handler);  // move assignment of any_completion_handler recurses in this Asio
    work_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    id_ = ++nextId_;
    auto slot = handler_.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.template emplace<Canceller<OnCancel>>(std::move(onCancel), id_);
    }
    return id_;
  }

  // Parks the handler without a cancellation hook.
  void park(IoHandler handler, const asio::any_io_executor& ex) {
    handler_.swap(handler);
    work_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    id_ = ++nextId_;
  }

  std::uint64_t id() const { return id_; }

  // Completes the parked handler (no-op when none is parked).
  void complete(ErrorCode ec, std::size_t n) {
    if (!handler_) return;
    auto ex = std::move(work_);
    work_ = {};
    PostCompletion(std::move(handler_), ex, ec, n);
    handler_ = nullptr;
  }

 private:
  template <class OnCancel>
  struct Canceller {
    Canceller(OnCancel f, std::uint64_t id) : fn(std::move(f)), id(id) {}
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none)
        fn(id);
    }
    OnCancel fn;
    std::uint64_t id;
  };

  IoHandler handler_;
  asio::any_io_executor work_;
  std::uint64_t id_ = 0;
  std::uint64_t nextId_ = 0;
};

}  // namespace quelt::platform::net

template <class Executor>
struct boost::asio::associated_executor<quelt::platform::net::BoundIoCompletion, Executor> {
  using type = boost::asio::any_completion_executor;
  static type get(const quelt::platform::net::BoundIoCompletion& c,
                  const Executor& ex = Executor()) noexcept {
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>)
      return quelt::platform::net::HandlerExecutor(c.handler, ex);
    else
      return boost::asio::get_associated_executor(c.handler, ex);
  }
};
