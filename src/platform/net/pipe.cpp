#include "platform/net/pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/net/pending_io.h"
#include "platform/net/spare_blocks.h"

namespace quelt::platform::net {
namespace {

// Up to this many buffered bytes live in a block of this size, more in one of the pipe's
// capacity. A drained direction gives its block back to the thread's spares, so an idle pipe
// holds none and a busy one takes the same few blocks round without allocating.
constexpr std::size_t kSmallBlock = 16 * 1024;

struct Direction {
  Block buffer;          // empty while nothing is buffered
  std::size_t head = 0;  // unread bytes are buffer[head, tail)
  std::size_t tail = 0;
  bool senderClosed = false;
  bool receiverClosed = false;
  PendingIo read;
  MutableBuffers readBuffers;
  PendingIo write;
  ConstBuffers writeBuffers;
  std::size_t written = 0;  // bytes of the parked write already buffered

  std::size_t available() const { return tail - head; }
};

struct Shared {
  Shared(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
  std::mutex mutex;
  Direction dirs[2];
  asio::any_io_executor executor;
  std::size_t capacity;
};

// Makes room for `n` more bytes after the unread ones (available() + n <= capacity).
void reserve(Direction& d, std::size_t n, std::size_t capacity) {
  const std::size_t unread = d.available();
  if (unread + n > d.buffer.size()) {
    Block grown = TakeBlock(unread + n <= kSmallBlock ? std::min(kSmallBlock, capacity) : capacity);
    if (unread > 0) std::memcpy(grown.data(), d.buffer.data() + d.head, unread);
    KeepBlock(std::move(d.buffer));
    d.buffer = std::move(grown);
  } else if (d.tail + n > d.buffer.size()) {
    std::memmove(d.buffer.data(), d.buffer.data() + d.head, unread);
  } else {
    return;
  }
  d.head = 0;
  d.tail = unread;
}

// Why a write in this direction fails at once, if it does: this end closed, or the other one.
ErrorCode writeRefusal(const Direction& d) {
  if (d.senderClosed) return asio::error::bad_descriptor;
  if (d.receiverClosed) return asio::error::broken_pipe;
  return {};
}

// Copies what fits of `bytes` after the buffered bytes, making room once for all of it; returns
// the count copied.
std::size_t appendBytes(Direction& d, const ConstBuffers& bytes, std::size_t capacity) {
  const std::size_t n = std::min(capacity - d.available(), bytes.totalSize());
  if (n == 0) return 0;
  reserve(d, n, capacity);
  std::size_t left = n;
  for (const auto& b : bytes) {
    const std::size_t k = std::min(left, b.size());
    std::memcpy(d.buffer.data() + d.tail, b.data(), k);
    d.tail += k;
    left -= k;
    if (left == 0) break;
  }
  return n;
}

// A reader waiting on an empty buffer takes what it has room for of `bytes` straight, without a
// copy through the buffer; returns the count it took.
std::size_t handToReader(Direction& d, const ConstBuffers& bytes) {
  if (!d.read.active() || d.available() > 0) return 0;
  const std::size_t n = asio::buffer_copy(d.readBuffers, bytes);
  if (n > 0) d.read.complete({}, n);
  return n;
}

// What the parked write has not handed over yet.
ConstBuffers unwritten(const Direction& d) {
  ConstBuffers rest = d.writeBuffers;
  rest.consume(d.written);
  return rest;
}

// Copies as much of the parked write as fits into the buffer; true when it is all buffered.
bool fillFromWrite(Direction& d, std::size_t capacity) {
  d.written += appendBytes(d, unwritten(d), capacity);
  return d.written == d.writeBuffers.totalSize();
}

std::size_t drainInto(Direction& d, const MutableBuffers& out) {
  std::size_t total = 0;
  for (const auto& b : out) {
    std::size_t n = std::min(b.size(), d.available());
    if (n == 0) break;
    std::memcpy(b.data(), d.buffer.data() + d.head, n);
    d.head += n;
    total += n;
  }
  if (d.available() == 0) {
    KeepBlock(std::move(d.buffer));
    d.head = d.tail = 0;
  }
  return total;
}

// Moves bytes along one direction and completes whatever can complete.
void pump(Direction& d, std::size_t capacity) {
  for (;;) {
    bool progressed = false;
    if (d.write.active()) d.written += handToReader(d, unwritten(d));
    const bool filled = d.write.active() && fillFromWrite(d, capacity);
    // The reader's completion first: completions run in order, so the bytes are taken on before
    // the writer goes on (a flow's frame reader would first try its next read).
    if (d.read.active()) {
      if (d.available() > 0) {
        d.read.complete({}, drainInto(d, d.readBuffers));
        progressed = true;
      } else if (d.senderClosed && !d.write.active()) {
        d.read.complete(asio::error::eof, 0);
      }
    }
    if (filled) {
      d.write.complete({}, d.written);
      progressed = true;
    }
    if (!progressed || !d.write.active()) return;
  }
}

// Cancels the parked operation `which` of direction `dir` if it is still the one with `id`.
auto canceller(const std::shared_ptr<Shared>& shared, int dir, PendingIo Direction::*which) {
  return [weak = std::weak_ptr<Shared>(shared), dir, which](std::uint64_t id) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    Direction& d = s->dirs[dir];
    PendingIo& op = d.*which;
    if (!op.active() || op.id() != id) return;
    op.complete(asio::error::operation_aborted, which == &Direction::write ? d.written : 0);
  };
}

class PipeEnd final : public StreamImpl {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { close(); }

  asio::any_io_executor executor() const override { return shared_->executor; }

  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    Direction& d = s.dirs[1 - side_];
    if (d.receiverClosed)
      return PostCompletion(std::move(handler), s.executor, asio::error::bad_descriptor, 0);
    if (d.read.active())
      return PostCompletion(std::move(handler), s.executor, asio::error::in_progress, 0);
    if (buffers.totalSize() == 0) return PostCompletion(std::move(handler), s.executor, {}, 0);
    d.readBuffers = buffers;
    d.read.park(std::move(handler), s.executor, canceller(shared_, 1 - side_, &Direction::read));
    pump(d, s.capacity);
  }

  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    Direction& d = s.dirs[side_];
    if (auto refused = writeRefusal(d))
      return PostCompletion(std::move(handler), s.executor, refused, 0);
    if (d.write.active())
      return PostCompletion(std::move(handler), s.executor, asio::error::in_progress, 0);
    if (buffers.totalSize() == 0) return PostCompletion(std::move(handler), s.executor, {}, 0);
    d.writeBuffers = buffers;
    d.written = 0;
    d.write.park(std::move(handler), s.executor, canceller(shared_, side_, &Direction::write));
    pump(d, s.capacity);
  }

  std::size_t writeSomeNow(std::span<const asio::const_buffer> buffers, ErrorCode& ec) override {
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    Direction& d = s.dirs[side_];
    ec = writeRefusal(d);
    if (ec) return 0;
    // Behind a parked write, bytes taken now would overtake it.
    std::size_t n = 0;
    if (!d.write.active()) {
      ConstBuffers bytes(buffers);
      n = handToReader(d, bytes);
      bytes.consume(n);
      n += appendBytes(d, bytes, s.capacity);
    }
    if (n == 0) {
      ec = asio::error::would_block;
      return 0;
    }
    pump(d, s.capacity);
    return n;
  }

  void close() override {
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    Direction& out = s.dirs[side_];
    Direction& in = s.dirs[1 - side_];
    if (out.senderClosed) return;
    out.senderClosed = true;
    out.write.complete(asio::error::operation_aborted, out.written);
    pump(out, s.capacity);  // the peer reads what is buffered, then end of stream
    in.receiverClosed = true;
    in.read.complete(asio::error::operation_aborted, 0);
    in.write.complete(asio::error::broken_pipe, in.written);
    in.buffer = Block();
    in.head = in.tail = 0;
  }

  std::string localAddress() const override { return "pipe"; }
  std::string remoteAddress() const override { return "pipe"; }

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

}  // namespace

Pipe::Pipe(const asio::any_io_executor& executor, std::size_t capacity) {
  auto shared = std::make_shared<Shared>(executor, std::max<std::size_t>(capacity, 1));
  first = Stream::make<PipeEnd>(shared, 0);
  second = Stream::make<PipeEnd>(shared, 1);
}

}  // namespace quelt::platform::net
