#include "tunnel/conn_pool.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <span>

#include "platform/error_log.h"
#include "platform/format.h"
#include "platform/net/spare_blocks.h"
#include "platform/net/tcp_stream.h"
#include "platform/shards.h"
#include "tunnel/crossing.h"
#include "tunnel/task.h"

namespace quelt::tunnel {

namespace {
constexpr std::size_t kReadFrames = 64;  // one read takes up to 256 KiB of frames
// Frames in a row that cannot be frames before a data connection counts as out of step with its
// peer (stray bytes shifted every later frame).
constexpr int kOutOfStepFrames = 8;

// What a peer may send: a frame whose lengths fit and whose type is one of the protocol's. The
// version byte is not looked at (the receiver ignores it); an all-zero header has type 0.
bool canBeFrame(bool decoded, const frame& f) {
  switch (f.option) {
    case Hello:
    case KeepAlive:
    case Ready:
    case RelayRequest:
    case Data:
    case Close:
    case ConnError:
      return decoded;
    default:
      return false;
  }
}

// Whether a whole keep-alive header (type 2, every field but the version zero) starts in
// `bytes` at an offset in [from, to): off a frame boundary it shows the stream out of step,
// even when nothing but keep-alives arrives.
bool keepAliveAt(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < to && p + frameHdrSize <= bytes.size(); ++p) {
    const std::uint8_t* h = bytes.data() + p;
    if (h[3] != KeepAlive || h[0] != 0 || h[2] != 0) continue;
    bool zeros = true;
    for (std::size_t i = 4; i < frameHdrSize && zeros; ++i) zeros = h[i] == 0;
    if (zeros) return true;
  }
  return false;
}

// Watches the frames of one reader for a stream out of step: a run of frames that cannot be
// frames, or one keep-alive found off the frame boundary (also across two such windows).
class StepWatch {
 public:
  // True when the data connection is out of step.
  bool lost(std::span<const std::uint8_t> window, bool frameLike) {
    if (frameLike) {
      bad_ = 0;
      seam_ = false;
      return false;
    }
    if (++bad_ >= kOutOfStepFrames) return true;
    constexpr std::size_t tail = frameHdrSize - 1;
    if (seam_) {
      std::memcpy(join_.data() + tail, window.data(), tail);
      if (keepAliveAt(join_, 0, tail)) return true;
    }
    if (keepAliveAt(window, 1, frameSize)) return true;
    std::memcpy(join_.data(), window.data() + frameSize - tail, tail);
    seam_ = true;
    return false;
  }

 private:
  int bad_ = 0;
  bool seam_ = false;  // join_ starts with the tail of the last window that was no frame
  std::array<std::uint8_t, 2 * (frameHdrSize - 1)> join_{};
};
}  // namespace

std::shared_ptr<ConnPool> NewConnPool(std::shared_ptr<Resolver> resolver) {
  return std::make_shared<ConnPool>(std::move(resolver));
}

ConnPool::ConnPool(std::shared_ptr<Resolver> resolver)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<NullResolver>()),
      created_(std::chrono::system_clock::now()) {}

asio::awaitable<void> ConnPool::Pool(Stream dataConn, bool async) {
  auto dc = DataConn::New(std::move(dataConn), writeStall_);
  {
    std::lock_guard lock(mutex_);
    conns_.push_back(dc);
  }
  asio::co_spawn(dc->executor(), keepAlive(shared_from_this(), dc),
                 LogTaskEnd("keep-alive sender"));
  if (async) {
    asio::co_spawn(dc->executor(), relay(shared_from_this(), dc), LogTaskEnd("frame reader"));
  } else {
    co_await asio::co_spawn(dc->executor(), relay(shared_from_this(), dc), asio::use_awaitable);
  }
}

int ConnPool::PoolSize() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(conns_.size());
}

std::size_t ConnPool::flowCount() const {
  std::lock_guard lock(mutex_);
  return relayConns_.size();
}

std::vector<std::shared_ptr<DataConn>> ConnPool::dataConns() const {
  std::lock_guard lock(mutex_);
  return conns_;
}

Result<std::shared_ptr<DataConn>> ConnPool::take() {
  if (conns_.empty()) return Error("no relays available");
  if (connIdx_ >= conns_.size()) connIdx_ = 0;
  return conns_[connIdx_++];
}

Result<std::shared_ptr<Conn>> ConnPool::Relay(std::uint64_t flowID, Stream local) {
  std::lock_guard lock(mutex_);
  auto dc = take();
  if (!dc) return dc.error();
  auto conn = std::make_shared<Conn>(*dc, Stream(), newConnID(), flowID, false, weak_from_this());
  if (local) conn->SetClient(platform::net::MoveToExecutor(std::move(local), (*dc)->executor()));
  relayConns_[conn->ConnID()] = conn;
  return conn;
}

Result<std::shared_ptr<Conn>> ConnPool::ServiceRelay(std::uint64_t flowID) {
  return Relay(flowID, Stream());
}

void ConnPool::Release() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& dc : conns_) dc->close();
  for (auto& [id, conn] : relayConns_) conn->Close();  // frames on closed connections are lost
  relayConns_.clear();
  answered_.clear();
  answeredOrder_ = {};
}

std::shared_ptr<Conn> ConnPool::getRelay(std::uint64_t connID) const {
  std::lock_guard lock(mutex_);
  auto it = relayConns_.find(connID);
  return it == relayConns_.end() ? nullptr : it->second;
}

void ConnPool::removeFromPool(const std::shared_ptr<DataConn>& dc) {
  std::lock_guard lock(mutex_);
  std::erase(conns_, dc);
}

void ConnPool::closeConn(const std::shared_ptr<Conn>& conn) {
  if (!conn) return;
  std::lock_guard lock(mutex_);
  conn->closeWhenDelivered();  // what its inbox holds still reaches the local end
  relayConns_.erase(conn->ConnID());
}

void ConnPool::closeFlowsOf(const std::shared_ptr<DataConn>& dc) {
  std::lock_guard lock(mutex_);
  for (auto it = relayConns_.begin(); it != relayConns_.end();) {
    if (it->second->relay() == dc) {
      it->second->closeWhenDelivered();  // what arrived before the loss still reaches the end
      it = relayConns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnPool::sweepTombstones() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(relayConns_, [&](const auto& entry) {
    return entry.second->IsClosed() && now - entry.second->closedAt() > tombstoneLife;
  });
  trimAnswered(now);
}

void ConnPool::buryAnswered(std::uint64_t connID) {
  auto now = std::chrono::steady_clock::now();
  answered_[connID] = now;
  answeredOrder_.emplace_back(connID, now);
  trimAnswered(now);
}

void ConnPool::unburyAnswered(std::uint64_t connID) {
  answered_.erase(connID);  // its entry in answeredOrder_ goes stale
}

void ConnPool::trimAnswered(std::chrono::steady_clock::time_point now) {
  while (!answeredOrder_.empty() && (answeredOrder_.size() > kAnsweredTombstones ||
                                     now - answeredOrder_.front().second > tombstoneLife)) {
    auto [id, at] = answeredOrder_.front();
    answeredOrder_.pop_front();
    if (auto it = answered_.find(id); it != answered_.end() && it->second == at)
      answered_.erase(it);
  }
  if (answeredOrder_.empty()) answeredOrder_ = {};
}

asio::awaitable<void> ConnPool::keepAlive(std::shared_ptr<ConnPool> self,
                                          std::shared_ptr<DataConn> dc) {
  frame ka;
  ka.version = frameVer1;
  ka.option = KeepAlive;
  auto wait = std::chrono::steady_clock::duration::zero();
  for (;;) {
    if (self->stopped_) co_return;
    if (!co_await dc->sleep(wait) || self->stopped_) break;
    if (!dc->enqueue(ka)) break;
    self->sweepTombstones();
    auto next = std::chrono::steady_clock::time_point::max();
    self->closeStuck(dc, false, next);  // flows the far side ended whose local ends never drain
    wait = self->keepAlive_;
  }
  // The data connection failed (its writer closed it): drop it.
  self->removeFromPool(dc);
  dc->close();
}

asio::awaitable<void> ConnPool::relay(std::shared_ptr<ConnPool> self,
                                      std::shared_ptr<DataConn> dc) {
  const std::size_t capacity = kReadFrames * frameSize;
  // Only bytes that were read are looked at, so a spare block of an ended reader serves.
  platform::net::Block block = platform::net::TakeBlock(capacity);
  std::uint8_t* const buffer = block.data();
  std::size_t have = 0;
  frame f;
  bool lost = false;
  StepWatch step;
  platform::AssertOnShard(dc->executor(), "frame reader");
  while (!self->stopped_ && !lost) {
    co_await dc->waitForRoom();
    auto [ec, n] = co_await dc->stream().async_read_some(
        asio::buffer(buffer + have, capacity - have), asio::as_tuple(asio::use_awaitable));
    have += n;
    if (n >= DataConn::kOffloadFrames * frameSize) platform::NoteBulk(platform::CurrentShard());
    std::size_t off = 0;
    while (have - off >= frameSize && !self->stopped_) {
      f.reset();
      const std::uint8_t* at = buffer + off;
      off += frameSize;
      const bool decoded = static_cast<bool>(f.shallow_read({at, frameSize}));
      if (step.lost({at, frameSize}, canBeFrame(decoded, f))) {
        lost = true;
        break;
      }
      if (!decoded) continue;  // skipped
      if (f.option == Data && f.dataLen > 0) {
        if (auto conn = self->getRelay(f.connID); conn && !conn->IsClosed()) {
          // The payloads of this flow's frames that follow in the buffer go in one delivery (as
          // many as one buffer sequence holds).
          std::array<asio::const_buffer, ConstBuffers::kMax> payloads;
          std::size_t count = 0;
          payloads[count++] = asio::buffer(f.data.data(), f.data.size());
          frame next;
          while (count < payloads.size() && have - off >= frameSize) {
            next.reset();
            if (!next.shallow_read({buffer + off, frameSize}) || next.option != Data ||
                next.connID != f.connID || next.dataLen == 0)
              break;
            payloads[count++] = asio::buffer(next.data.data(), next.data.size());
            off += frameSize;
          }
          self->deliver(dc, std::move(conn),
                        ConstBuffers(std::span<const asio::const_buffer>(payloads.data(), count)));
          continue;
        }
      }
      co_await self->dispatch(dc, f);
    }
    if (off > 0 && off < have) std::memmove(buffer, buffer + off, have - off);
    have -= std::min(off, have);
    if (ec) lost = true;
  }
  platform::net::KeepBlock(std::move(block));
  self->removeFromPool(dc);
  // Closed even when the pool was released meanwhile: a release after the removal above no longer
  // finds it, and its writer would wait for ever (holding the connection).
  dc->close();
  if (lost && !self->stopped_) {
    self->closeFlowsOf(dc);
    // Its flows still deliver what they hold, under the same limit: the keep-alive loop that
    // would close the stuck ones ended with the connection.
    asio::steady_timer wait(dc->executor());
    for (;;) {
      auto next = std::chrono::steady_clock::time_point::max();
      self->closeStuck(dc, true, next);
      if (next == std::chrono::steady_clock::time_point::max() || self->stopped_) break;
      wait.expires_at(next);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

void ConnPool::deliver(const std::shared_ptr<DataConn>& dc, std::shared_ptr<Conn> conn,
                       const ConstBuffers& payloads) {
  if (conn->executor() == dc->executor()) return deliverHere(std::move(conn), payloads);
  // The flow lives on another shard: its payload goes there whole, as one message, behind what
  // this data connection carried for it before.
  auto block = std::make_shared<platform::net::Block>(payloads.totalSize());
  std::size_t at = 0;
  for (const auto& b : payloads) {
    std::memcpy(block->data() + at, b.data(), b.size());
    at += b.size();
  }
  auto ex = conn->executor();
  Cross(Crossing::FlowPayload, ex,
        [self = shared_from_this(), conn = std::move(conn), block = std::move(block)]() mutable {
          if (conn->IsClosed()) return;
          self->deliverHere(std::move(conn),
                            ConstBuffers(asio::buffer(block->data(), block->size())));
        });
}

void ConnPool::deliverHere(std::shared_ptr<Conn> conn, const ConstBuffers& payloads) {
  if (auto since = conn->waitingSince();
      since && std::chrono::steady_clock::now() - *since >= stallLimit_) {
    conn->Close();  // its local end took nothing for the limit
    return;
  }
  bool overCap = false;
  if (auto put = conn->put(payloads, &overCap); !put) {
    if (overCap)
      platform::LogError(platform::Sprintf("[tunnel] flow %llu closed: %s (backlog cap)",
                                           static_cast<unsigned long long>(conn->ConnID()),
                                           put.error().text().c_str()));
    conn->Close();  // keeps its entry until the server answers with Close
  }
}

std::size_t ConnPool::closeStuck(const std::shared_ptr<DataConn>& dc, bool all,
                                 std::chrono::steady_clock::time_point& next) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Conn>> stuck;
  for (Conn* c : dc->inboxes().holders()) {
    auto since = c->waitingSince();
    if (!since || (!all && !c->IsClosed())) continue;
    if (now - *since >= stallLimit_)
      stuck.push_back(c->shared_from_this());
    else
      next = std::min(next, *since + stallLimit_);
  }
  for (auto& c : stuck) c->Close();
  return stuck.size();
}

asio::awaitable<void> ConnPool::dispatch(const std::shared_ptr<DataConn>& dc, const frame& f) {
  switch (f.option) {
    case Data: {
      std::shared_ptr<Conn> conn;
      bool opens = false;
      {
        // One lookup and entry: readers of two data connections never both open a flow.
        std::lock_guard lock(mutex_);
        if (auto it = relayConns_.find(f.connID); it != relayConns_.end()) {
          conn = it->second;
        } else if (answered_.contains(f.connID)) {
          co_return;  // answered already: dropped
        } else if (auto o = opening_.find(f.connID); o != opening_.end()) {
          conn = o->second;  // being opened by another data connection's reader
        } else {
          conn = std::make_shared<Conn>(dc, Stream(), f.connID, f.flowID, false, weak_from_this());
          conn->setAddress(f.ip, f.address);
          conn->awaitClient(true);
          opening_[f.connID] = conn;
          opens = true;
        }
      }
      if (opens) {
        auto resolved = co_await resolver_->Resolve(f.flowID, conn);
        bool stopped;
        {
          std::lock_guard lock(mutex_);
          opening_.erase(f.connID);
          stopped = stopped_;
          // A resolver that already answered (Close, or ConnError and Close) leaves a tombstone:
          // the flow's later frames are dropped, not resolved again. One that sent nothing
          // lets a later frame try again.
          if (!resolved && conn->IsClosed() && !stopped) buryAnswered(f.connID);
          if (resolved && !stopped) relayConns_[f.connID] = conn;
        }
        if (!resolved) {
          conn->discardPending();
          co_return;
        }
        if (stopped) {
          conn->Close();
          co_return;
        }
        // This frame's payload joins what other data connections carried meanwhile: it waited in
        // the flow for the local end, rather than opening a second one.
        if (f.dataLen > 0)
          deliverHere(conn, ConstBuffers(asio::buffer(f.data.data(), f.data.size())));
        conn->awaitClient(false);
        co_return;
      }
      if (conn->IsClosed()) co_return;  // late payload for a flow closed here: dropped
      if (f.dataLen == 0) co_return;
      deliver(dc, std::move(conn), ConstBuffers(asio::buffer(f.data.data(), f.data.size())));
      co_return;
    }
    case Close:
    case ConnError:
      if (auto conn = getRelay(f.connID)) {
        if (f.option == ConnError) conn->setConnError();
        closeConn(conn);
      } else {
        std::lock_guard lock(mutex_);
        unburyAnswered(f.connID);  // the server's end of a flow that never opened
      }
      co_return;
    default:
      co_return;  // KeepAlive, Hello, Ready, RelayRequest and unknown types
  }
}

}  // namespace quelt::tunnel
