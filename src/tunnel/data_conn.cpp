#include "tunnel/data_conn.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/shards.h"
#include "tunnel/crossing.h"
#include "tunnel/task.h"

namespace quelt::tunnel {
namespace {

// Completes a Data frame whose `len` payload bytes are in place: its header, and zeros after.
void sealData(std::uint8_t* out, const frame& tmpl, std::size_t len) {
  frame f = tmpl;
  f.dataLen = static_cast<std::uint32_t>(len);
  f.headerLen = 0;
  writeHeader(f, out);
  std::memset(out + frameHdrSize + len, 0, maxPayload - len);
}

// Copies bytes [offset, offset + len) of `buffers` to `dst`.
void copyOut(std::uint8_t* dst, const ConstBuffers& buffers, std::size_t offset, std::size_t len) {
  std::size_t pos = 0;
  for (const auto& b : buffers) {
    if (len == 0) break;
    if (offset >= pos + b.size()) {
      pos += b.size();
      continue;
    }
    std::size_t skip = offset > pos ? offset - pos : 0;
    std::size_t n = std::min(b.size() - skip, len);
    std::memcpy(dst, static_cast<const std::uint8_t*>(b.data()) + skip, n);
    dst += n;
    len -= n;
    offset += n;
    pos += b.size();
  }
}

// Encodes the Data frame of bytes [offset, offset + len) of `buffers` into `out`.
void encodeData(std::uint8_t* out, const frame& tmpl, const ConstBuffers& buffers,
                std::size_t offset, std::size_t len) {
  copyOut(out + frameHdrSize, buffers, offset, len);
  sealData(out, tmpl, len);
}

std::size_t dataLenOf(const std::uint8_t* f) {
  return FrameQueue::payloadOf(f);
}

}  // namespace

std::shared_ptr<DataConn> DataConn::New(Stream stream,
                                        std::chrono::steady_clock::duration stallLimit) {
  auto dc = std::make_shared<DataConn>(std::move(stream));
  dc->stallLimit_ = stallLimit;
  // Bulk batches are sealed and sent by the next shard, which goes on with the batches queued
  // meanwhile, while this one fills the queue; a short batch (an answer, a keep-alive) stays here
  // and costs no hand-off.
  if (auto helper = platform::NeighbourExecutor(dc->executor_)) {
    dc->stream_.impl()->offloadBulkWrites(helper, kOffloadFrames * frameSize);
    dc->shard_ = platform::ShardOf(dc->executor_);
    dc->helperShard_ = platform::ShardOf(helper);
  }
  asio::co_spawn(dc->executor_, writer(dc), LogTaskEnd("data connection writer"));
  asio::co_spawn(dc->executor_, watchdog(dc), LogTaskEnd("data connection watchdog"));
  return dc;
}

DataConn::DataConn(Stream stream)
    : stream_(std::move(stream)),
      executor_(stream_.get_executor()),
      timer_(executor_),
      stallTimer_(executor_),
      nextBatch_([this] { return nextBatch(); }) {}

DataConn::~DataConn() {
  stream_.close();
}

bool DataConn::enqueue(const frame& f) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.pushHeader(f);
  wakeWriter();
  return true;
}

void DataConn::writeData(const void* owner, const frame& tmpl, const ConstBuffers& buffers,
                         IoHandler handler) {
  platform::AssertOnShard(executor_, "data connection write");
  std::lock_guard lock(mutex_);
  const std::size_t total = buffers.totalSize();
  if (closed_) {
    platform::net::PostCompletion(std::move(handler), executor_, {}, total);
    return;
  }
  Waiter& w = spareWaiter();
  w.owner = owner;
  w.tmpl = tmpl;
  w.buffers = buffers;
  const bool queued = waiters_.empty() && admit(w);
  // The writer's wake-up first: completions run in order, so the frames leave before this
  // flow's writer goes on (and its next read finds nothing there yet).
  wakeWriter();
  if (queued) {
    platform::net::PostCompletion(std::move(handler), executor_, {}, total);
  } else {
    w.op.park(std::move(handler), executor_);
    waiters_.splice(waiters_.end(), spareWaiters_, spareWaiters_.begin());
  }
}

std::size_t DataConn::readData(const void* owner, const frame& tmpl,
                               platform::net::StreamImpl& from, ErrorCode& ec) {
  platform::AssertOnShard(executor_, "data connection read-in");
  std::lock_guard lock(mutex_);
  std::uint8_t* tail = openTailOf(owner);
  const std::size_t tailLen = tail ? dataLenOf(tail) : 0;
  const std::size_t tailRoom = tail ? maxPayload - tailLen : 0;
  const std::size_t slots = std::min(queue_.freeSlots(), kWriteFrames);
  if (closed_ || !waiters_.empty() || (slots == 0 && tailRoom == 0)) {
    ec = asio::error::would_block;
    return 0;
  }
  std::array<asio::mutable_buffer, kWriteFrames + 1> room;
  std::size_t count = 0;
  if (tailRoom > 0) room[count++] = asio::buffer(tail + frameHdrSize + tailLen, tailRoom);
  for (std::size_t i = 0; i < slots; ++i)
    room[count++] = asio::buffer(queue_.freeSlot(i) + frameHdrSize, maxPayload);
  // Held across the read: everything else on this connection runs on this thread, and the read
  // only takes what is already there.
  const std::size_t n = from.readSomeNow({room.data(), count}, ec);
  if (n == 0) return 0;
  ec = {};
  const std::size_t topUp = std::min(n, tailRoom);
  if (topUp > 0) sealData(tail, tmpl, tailLen + topUp);
  const std::size_t rest = n - topUp;
  const std::size_t frames = (rest + maxPayload - 1) / maxPayload;
  for (std::size_t i = 0; i < frames; ++i)
    sealData(queue_.freeSlot(i), tmpl, std::min(maxPayload, rest - i * maxPayload));
  queue_.commit(frames);
  if (frames > 0) tailOwner_ = owner;
  wakeWriter();
  return n;
}

std::uint8_t* DataConn::openTailOf(const void* owner) {
  std::uint8_t* tail = queue_.openTail();
  if (!tail || tailOwner_ != owner) return nullptr;
  const std::size_t len = dataLenOf(tail);
  // A header-only Data frame stays as it is: an empty write has a frame of its own.
  return len > 0 && len < maxPayload ? tail : nullptr;
}

DataConn::Waiter& DataConn::spareWaiter() {
  if (spareWaiters_.empty()) spareWaiters_.emplace_front();
  Waiter& w = spareWaiters_.front();
  w.offset = 0;
  w.started = false;
  return w;
}

void DataConn::retire(std::list<Waiter>::iterator w) {
  if (spareWaiters_.size() >= kSpareWaiters)
    waiters_.erase(w);
  else
    spareWaiters_.splice(spareWaiters_.begin(), waiters_, w);
}

bool DataConn::admit(Waiter& w) {
  const std::size_t total = w.buffers.totalSize();
  // The flow's own frame the writer has not taken yet is filled up first.
  if (std::uint8_t* tail = w.offset < total ? openTailOf(w.owner) : nullptr) {
    const std::size_t len = dataLenOf(tail);
    const std::size_t n = std::min(maxPayload - len, total - w.offset);
    copyOut(tail + frameHdrSize + len, w.buffers, w.offset, n);
    sealData(tail, w.tmpl, len + n);
    w.offset += n;
    w.started = true;
  }
  while ((w.offset < total || !w.started) && queue_.hasRoom()) {
    std::size_t len = std::min(maxPayload, total - w.offset);
    encodeData(queue_.pushData(), w.tmpl, w.buffers, w.offset, len);
    tailOwner_ = w.owner;
    w.offset += len;
    w.started = true;
  }
  return w.started && w.offset >= total;
}

void DataConn::admitWaiters() {
  while (!waiters_.empty() && admit(waiters_.front())) {
    auto& w = waiters_.front();
    w.op.complete({}, w.buffers.totalSize());
    retire(waiters_.begin());
  }
}

void DataConn::closeFlow(const void* owner, const frame* closeFrame) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto w = it++;
      if (w->owner == owner) {
        w->op.complete(asio::error::broken_pipe, w->offset);
        retire(w);
      }
    }
    admitWaiters();
  }
  if (closeFrame && !closed_) {
    queue_.pushHeader(*closeFrame);
    wakeWriter();
  }
}

void DataConn::wakeWriter() {
  if (writerWait_.active()) writerWait_.complete({}, 0);
}

void DataConn::wakeReader() {
  if (roomWait_.active() && (closed_ || queue_.overflowed() < kReplyBacklog))
    roomWait_.complete({}, 0);
}

void DataConn::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Frames of a lost data connection are lost; their writers are not told (the flows end).
    for (auto& w : waiters_) w.op.complete({}, w.buffers.totalSize());
    waiters_.clear();
    wakeWriter();
    wakeReader();
  }
  stream_.close();
  asio::post(executor_, [self = shared_from_this()] {
    self->timer_.cancel();
    self->stallTimer_.cancel();
  });
}

void DataConn::finish() {
  std::lock_guard lock(mutex_);
  finishing_ = true;
  wakeWriter();
}

std::size_t DataConn::queuedFrames() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool DataConn::backlogged() const {
  std::lock_guard lock(mutex_);
  return !closed_ && queue_.overflowed() >= kReplyBacklog;
}

template <class Token>
auto DataConn::asyncWaitRoom(Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [this](auto handler) {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.overflowed() < kReplyBacklog) {
          platform::net::PostCompletion(platform::net::MakeIoHandler(std::move(handler)), executor_,
                                        {}, 0);
          return;
        }
        roomWait_.park(platform::net::MakeIoHandler(std::move(handler)), executor_);
      },
      token);
}

asio::awaitable<void> DataConn::waitForRoom() {
  if (backlogged()) co_await asyncWaitRoom(asio::as_tuple(asio::use_awaitable));
}

template <class Token>
auto DataConn::asyncWaitWork(Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [this](auto handler) {
        std::lock_guard lock(mutex_);
        if (closed_ || finishing_ || !queue_.empty()) {
          platform::net::PostCompletion(platform::net::MakeIoHandler(std::move(handler)), executor_,
                                        {}, 0);
          return;
        }
        writerWait_.park(platform::net::MakeIoHandler(std::move(handler)), executor_);
      },
      token);
}

bool DataConn::helperIdle(std::chrono::steady_clock::rep now) const {
  if (!helperShard_) return false;
  const auto last = helperShard_->lastOwnWrite().load(std::memory_order_relaxed);
  return now - last >= std::chrono::steady_clock::duration(kHelperIdle).count();
}

std::span<const std::uint8_t> DataConn::nextBatch() {
  std::lock_guard lock(mutex_);
  queue_.pop(current_.size() / frameSize);
  current_ = {};
  // Parked writes are copied in on this connection's own shard: the helper is the busier one.
  if (!waiters_.empty() && !admitting_) {
    admitting_ = true;
    Cross(Crossing::BulkAdmit, executor_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      self->admitting_ = false;
      self->admitWaiters();
    });
  }
  wakeReader();
  // Once started, the helper sends all that is queued (a short run behind a bulk batch would
  // otherwise cost a wake-up of this shard for one write), until traffic of its own comes first.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (closed_ || queue_.empty() || !helperIdle(now)) return {};
  current_ = queue_.take(kWriteFrames);
  writingSince_ = now;
  // Both shards move it: this one fills the queue, the helper sends it.
  platform::NoteBulk(shard_);
  platform::NoteBulk(platform::CurrentShard());
  // Sent by the helper, still this shard's own traffic: it is not idle for its neighbour.
  shard_->lastOwnWrite().store(now, std::memory_order_relaxed);
  return current_;
}

template <class Token>
auto DataConn::asyncWriteBatches(std::span<const std::uint8_t> first, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [this](auto handler, std::span<const std::uint8_t> run) {
        stream_.impl()->asyncWriteBatches(run, nextBatch_,
                                          platform::net::MakeIoHandler(std::move(handler)));
      },
      token, first);
}

asio::awaitable<void> DataConn::writer(std::shared_ptr<DataConn> self) {
  auto& d = *self;
  for (;;) {
    std::span<const std::uint8_t> run;
    {
      std::lock_guard lock(d.mutex_);
      if (d.closed_) break;
      run = d.queue_.take(kWriteFrames);
      if (run.empty() && d.finishing_) break;
    }
    if (run.empty()) {
      co_await d.asyncWaitWork(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    d.writingSince_ = now;
    bool failed = false;
    std::size_t done = 0;
    if (d.shard_) d.shard_->lastOwnWrite().store(now, std::memory_order_relaxed);
    if (run.size() >= kOffloadFrames * frameSize) platform::NoteBulk(d.shard_);
    // Only a helper whose own writers are idle takes batches: where every shard has traffic of
    // its own (many flows), each seals and sends its own, as handing them round would cost the
    // same work and the crossings on top.
    if (run.size() >= kOffloadFrames * frameSize && d.helperIdle(now)) {
      {
        std::lock_guard lock(d.mutex_);
        d.current_ = run;
      }
      auto [ec, n] = co_await d.asyncWriteBatches(run, asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(d.mutex_);
      run = std::exchange(d.current_, {});  // what nextBatch did not take back
      failed = ec || (n == 0 && !run.empty());
      done = n;
    }
    while (done < run.size() && !failed) {
      d.writingSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
      auto [ec, n] = co_await d.stream_.async_write_some(
          asio::buffer(run.data() + done, run.size() - done), asio::as_tuple(asio::use_awaitable));
      failed = ec || n == 0;
      done += n;
    }
    d.writingSince_ = 0;
    if (failed) break;
    if (run.empty()) continue;
    std::lock_guard lock(d.mutex_);
    d.queue_.pop(run.size() / frameSize);
    d.admitWaiters();
    d.wakeReader();
  }
  // Closes the stream once what was queued is out (or lost), and ends the watchdog.
  d.close();
  std::lock_guard lock(d.mutex_);
  d.queue_.clear();
}

asio::awaitable<void> DataConn::watchdog(std::shared_ptr<DataConn> self) {
  auto& d = *self;
  while (!d.closed_) {
    auto wait = d.stallLimit_ / 2;  // idle: a write that starts now is seen stuck in time
    if (auto since = d.writingSince_.load()) {
      auto stuck =
          std::chrono::steady_clock::now() -
          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
      if (stuck >= d.stallLimit_) {
        d.close();  // the peer stopped reading
        break;
      }
      wait = d.stallLimit_ - stuck;
    }
    d.stallTimer_.expires_after(wait);
    co_await d.stallTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> DataConn::sleep(std::chrono::steady_clock::duration d) {
  if (closed_) co_return false;
  if (d <= std::chrono::steady_clock::duration::zero()) co_return true;
  timer_.expires_after(d);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !closed_;
}

}  // namespace quelt::tunnel
