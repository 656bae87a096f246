#include "tunnel/data_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "tunnel/task.h"

namespace quelt::tunnel {
namespace {

// Encodes the Data frame of bytes [offset, offset + len) of `buffers` into `out`.
void encodeData(std::uint8_t* out, const frame& tmpl, const ConstBuffers& buffers,
                std::size_t offset, std::size_t len) {
  frame f = tmpl;
  f.dataLen = static_cast<std::uint32_t>(len);
  f.headerLen = 0;
  writeHeader(f, out);
  std::uint8_t* dst = out + frameHdrSize;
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
  std::memset(dst, 0, out + frameSize - dst);
}

}  // namespace

std::shared_ptr<DataConn> DataConn::New(Stream stream) {
  auto dc = std::make_shared<DataConn>(std::move(stream));
  asio::co_spawn(dc->strand_, writer(dc), LogTaskEnd("data connection writer"));
  return dc;
}

DataConn::DataConn(Stream stream)
    : stream_(std::move(stream)),
      strand_(asio::make_strand(stream_.get_executor())),
      timer_(strand_) {}

DataConn::~DataConn() {
  stream_.close();
}

bool DataConn::enqueue(const frame& f) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  std::uint8_t* slot = queue_.push();
  writeHeader(f, slot);
  std::memset(slot + frameHdrSize, 0, frameSize - frameHdrSize);
  wakeWriter();
  return true;
}

void DataConn::writeData(const void* owner, const frame& tmpl, const ConstBuffers& buffers,
                         IoHandler handler) {
  std::lock_guard lock(mutex_);
  const std::size_t total = buffers.totalSize();
  if (closed_) {
    platform::net::PostCompletion(std::move(handler), strand_, {}, total);
    return;
  }
  auto w = std::make_unique<Waiter>();
  w->owner = owner;
  w->tmpl = tmpl;
  w->buffers = buffers;
  if (waiters_.empty() && admit(*w)) {
    platform::net::PostCompletion(std::move(handler), strand_, {}, total);
  } else {
    w->op.park(std::move(handler), strand_);
    waiters_.push_back(std::move(w));
  }
  wakeWriter();
}

bool DataConn::admit(Waiter& w) {
  const std::size_t total = w.buffers.totalSize();
  while ((w.offset < total || !w.started) && queue_.hasRoom()) {
    std::size_t len = std::min(maxPayload, total - w.offset);
    encodeData(queue_.push(), w.tmpl, w.buffers, w.offset, len);
    w.offset += len;
    w.started = true;
  }
  return w.started && w.offset >= total;
}

void DataConn::admitWaiters() {
  while (!waiters_.empty() && admit(*waiters_.front())) {
    auto& w = *waiters_.front();
    w.op.complete({}, w.buffers.totalSize());
    waiters_.pop_front();
  }
}

void DataConn::closeFlow(const void* owner, const frame* closeFrame) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    std::deque<std::unique_ptr<Waiter>> keep;
    for (auto& w : waiters_) {
      if (w->owner == owner)
        w->op.complete(asio::error::broken_pipe, w->offset);
      else
        keep.push_back(std::move(w));
    }
    waiters_.swap(keep);
    admitWaiters();
  }
  if (closeFrame && !closed_) {
    std::uint8_t* slot = queue_.push();
    writeHeader(*closeFrame, slot);
    std::memset(slot + frameHdrSize, 0, frameSize - frameHdrSize);
    wakeWriter();
  }
}

void DataConn::wakeWriter() {
  if (writerWait_.active()) writerWait_.complete({}, 0);
}

void DataConn::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Frames of a lost data connection are lost; their writers are not told (the flows end).
    for (auto& w : waiters_) w->op.complete({}, w->buffers.totalSize());
    waiters_.clear();
    wakeWriter();
  }
  stream_.close();
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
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

template <class Token>
auto DataConn::asyncWaitWork(Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [this](auto handler) {
        std::lock_guard lock(mutex_);
        if (closed_ || finishing_ || !queue_.empty()) {
          platform::net::PostCompletion(IoHandler(std::move(handler)), strand_, {}, 0);
          return;
        }
        writerWait_.park(IoHandler(std::move(handler)), strand_);
      },
      token);
}

asio::awaitable<void> DataConn::writer(std::shared_ptr<DataConn> self) {
  auto& d = *self;
  for (;;) {
    std::span<const std::uint8_t> run;
    {
      std::lock_guard lock(d.mutex_);
      if (d.closed_) break;
      run = d.queue_.front(kWriteFrames);
      if (run.empty() && d.finishing_) break;
    }
    if (run.empty()) {
      co_await d.asyncWaitWork(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec, n] = co_await asio::async_write(d.stream_, asio::buffer(run),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n != run.size()) {
      d.close();
      break;
    }
    std::lock_guard lock(d.mutex_);
    d.queue_.pop(run.size() / frameSize);
    d.admitWaiters();
  }
  std::lock_guard lock(d.mutex_);
  d.queue_.clear();
}

asio::awaitable<bool> DataConn::sleep(std::chrono::steady_clock::duration d) {
  if (closed_) co_return false;
  if (d <= std::chrono::steady_clock::duration::zero()) co_return true;
  timer_.expires_after(d);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !closed_;
}

}  // namespace quelt::tunnel
