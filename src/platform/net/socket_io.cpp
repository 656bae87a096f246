#include "platform/net/socket_io.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <cstdint>
#include <vector>

#include "platform/net/pending_io.h"

namespace quelt::platform::net {
namespace {

using Socket = asio::ip::tcp::socket;

// One step of an operation: try the socket; when it would block, wait until it is ready (on the
// handler's executor, cancelled with the handler) and try again.
template <class Try>
struct WhenReady {
  std::shared_ptr<const void> owner;
  Socket* socket;
  Socket::wait_type wait;
  Try attempt;  // bool(ErrorCode&, std::size_t&): true when the operation is done
  IoHandler handler;
  std::size_t done = 0;

  // Called outside any completion: a finished result is deferred, never run here.
  void start() {
    ErrorCode ec;
    if (attempt(*socket, ec, done))
      return PostCompletion(std::move(handler), socket->get_executor(), ec, done);
    arm();
  }

  void operator()(ErrorCode ec) {
    if (!ec && !attempt(*socket, ec, done)) return arm();
    BatchScope scope;
    std::move(handler)(ec, done);  // already on the handler's executor
  }

  void arm() {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = HandlerExecutor(handler, socket->get_executor());
    Socket& s = *socket;
    const auto w = wait;
    s.async_wait(w, asio::bind_cancellation_slot(
                        slot, asio::bind_executor(std::move(ex), std::move(*this))));
  }
};

template <class Try>
void Start(std::shared_ptr<const void> owner, Socket& socket, Socket::wait_type wait, Try attempt,
           IoHandler handler) {
  WhenReady<Try>{std::move(owner), &socket, wait, std::move(attempt), std::move(handler)}.start();
}

// A reactor read's handler, holding the socket's owner while it is pending.
struct ReadDone {
  std::shared_ptr<const void> owner;
  IoHandler handler;
  void operator()(ErrorCode ec, std::size_t n) {
    BatchScope scope;
    std::move(handler)(ec, n);
  }
};

void startRead(std::shared_ptr<const void> owner, Socket& socket, const MutableBuffers& buffers,
               IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, socket.get_executor());
  socket.async_read_some(
      buffers, asio::bind_cancellation_slot(
                   slot, asio::bind_executor(std::move(ex),
                                             ReadDone{std::move(owner), std::move(handler)})));
}

// A read started while completions are batched on this thread waits for them. The batch is what
// the bytes just read were handed to (an in-process server behind a flow, say), and its work is
// what the peer waits for; the read itself, mostly one that would block, can come after it.
struct DeferredRead {
  std::shared_ptr<const void> owner;
  Socket* socket = nullptr;
  MutableBuffers buffers;
  IoHandler handler;  // empty once cancelled
  std::uint64_t id = 0;

  DeferredRead() = default;
  DeferredRead(DeferredRead&& other) noexcept { *this = std::move(other); }
  // Handlers only ever swap: in this Asio, move-assigning one makes it wrap itself.
  DeferredRead& operator=(DeferredRead&& other) noexcept {
    owner = std::move(other.owner);
    socket = other.socket;
    buffers = other.buffers;
    handler.swap(other.handler);
    id = other.id;
    return *this;
  }
};

struct DeferredReads {
  std::vector<DeferredRead> queued;
  std::vector<DeferredRead> starting;  // swapped with `queued`: both keep their room
  std::uint64_t nextId = 0;
  bool draining = false;  // reads started now are not deferred again
};

thread_local DeferredReads deferredReads;
constexpr std::size_t kDeferredRoom = 64;

// Room for the reactor's own cancellation hook, which then takes this one's memory instead of
// reallocating it on every deferred read.
struct alignas(16) CancelDeferred {
  explicit CancelDeferred(std::uint64_t i) : id(i) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    for (auto& r : deferredReads.queued) {
      if (r.id != id || !r.handler) continue;
      auto ex = r.socket->get_executor();
      r.owner.reset();
      PostCompletion(std::move(r.handler), ex, asio::error::operation_aborted, 0);
      return;
    }
  }
  std::uint64_t id;
  unsigned char room[48]{};
};

void startDeferredReads(bool run) {
  auto& d = deferredReads;
  d.queued.swap(d.starting);
  d.draining = true;
  for (auto& r : d.starting) {
    if (!run || !r.handler) continue;
    IoHandler handler;
    handler.swap(r.handler);
    // The reactor's hook replaces this one in the slot, in its memory.
    startRead(std::move(r.owner), *r.socket, r.buffers, std::move(handler));
  }
  d.starting.clear();
  d.draining = false;
}

}  // namespace

void ReadSome(std::shared_ptr<const void> owner, Socket& socket, const MutableBuffers& buffers,
              IoHandler handler) {
  auto& d = deferredReads;
  if (d.draining || !BatchPending(socket.get_executor()))
    return startRead(std::move(owner), socket, buffers, std::move(handler));
  if (d.queued.capacity() == 0) {
    d.queued.reserve(kDeferredRoom);
    d.starting.reserve(kDeferredRoom);
  }
  auto& r = d.queued.emplace_back();
  r.owner = std::move(owner);
  r.socket = &socket;
  r.buffers = buffers;
  r.handler.swap(handler);
  r.id = ++d.nextId;
  if (auto slot = r.handler.get_cancellation_slot(); slot.is_connected())
    slot.template emplace<CancelDeferred>(r.id);
  AfterBatch(&startDeferredReads);
}

void WriteSomeNow(std::shared_ptr<const void> owner, Socket& socket, const ConstBuffers& buffers,
                  IoHandler handler) {
  Start(
      std::move(owner), socket, Socket::wait_write,
      [buffers](Socket& s, ErrorCode& ec, std::size_t& n) {
        n = s.write_some(buffers, ec);
        return ec != asio::error::would_block;
      },
      std::move(handler));
}

void WriteAllNow(std::shared_ptr<const void> owner, Socket& socket, asio::const_buffer bytes,
                 IoHandler handler) {
  Start(
      std::move(owner), socket, Socket::wait_write,
      [bytes](Socket& s, ErrorCode& ec, std::size_t& n) {
        while (n < bytes.size()) {
          std::size_t w = s.write_some(bytes + n, ec);
          if (ec == asio::error::would_block) {
            ec = {};
            return false;
          }
          if (ec) return true;
          n += w;
        }
        return true;
      },
      std::move(handler));
}

}  // namespace quelt::platform::net
