/*
 * Carries one flow in both directions. Inbound, put() offers payload to the local end, then queues
 * the rest in a ring, memory chunks and a file, in that order of age; pump() writes from the ring,
 * and written() refills it and pumps again until nothing waits. Outbound, writes go to the data
 * connection as Data frames, or straight to the raw stream when unframed. The mutex guards the
 * closed state, client, address and parked read, while the inbox has no lock and must be touched
 * on the flow's shard only.
 */
#include "tunnel/conn.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

#include "platform/net/address.h"
#include "platform/shards.h"
#include "tunnel/crossing.h"

namespace quelt::tunnel {

std::uint64_t newConnID() {
  constexpr std::uint64_t bound = (std::uint64_t{1} << 63) - 1;
  for (;;) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw std::runtime_error("cryptographic random source failed");
    v &= bound;  // 63 bits, uniform; reject the one value at the bound
    // The mask leaves 0 to 2^63 - 1, and a draw equal to the bound is repeated rather than folded
    // onto another id, which would make that id likelier.
    if (v < bound) return v;
  }
}

Conn::Conn(std::shared_ptr<DataConn> relay, Stream raw, std::uint64_t connID, std::uint64_t flowID,
           bool unframed, std::weak_ptr<ConnPool> pool)
    : connID_(connID),
      flowID_(flowID),
      relay_(std::move(relay)),
      raw_(std::move(raw)),
      pool_(std::move(pool)),
      unframed_(unframed) {}

// A local write in flight holds a shared_ptr to the flow, so no write is still using the inbox
// block when this runs.
Conn::~Conn() {
  read_.complete(asio::error::operation_aborted, 0);
  releaseInbox();
  if (ownsRelay_) relay_->finish();
}

frame Conn::headerTemplate(std::uint16_t type) const {
  frame f;
  f.ip = ip_;
  f.version = frameVer2;
  f.option = type;
  f.connID = connID_;
  f.flowID = flowID_;
  return f;
}

frame Conn::dataTemplate() const {
  frame f = headerTemplate(Data);
  f.address = address_;
  return f;
}

Result<void> Conn::WriteFrame(std::uint16_t type) {
  frame f;
  {
    std::lock_guard lock(mutex_);
    // The frame is built under the lock, so family byte and ids are consistent, and queued after
    // it is released.
    f = headerTemplate(type);
  }
  if (!relay_) {
    if (unframed_) return ok();
    return Error("underlying relay in tunnel.Conn is nil");
  }
  relay_->enqueue(f);  // a lost frame is not reported
  return ok();
}

void Conn::Close() {
  Stream client;
  {
    std::lock_guard lock(mutex_);
    // A second call does nothing unless the flow is lingering; then it goes on and cuts the
    // remaining delivery short.
    if (closed_ && !lingering_) return;
    if (!closed_) markClosed();
    lingering_ = false;
    if (!unframed_) {
      // Moved out here and closed at the end, once the mutex is free. An unframed flow leaves its
      // client alone.
      client = std::move(client_);
      client_ = Stream();
    }
    // A read parked before closeWhenDelivered() stays parked until this point, so its end of flow
    // comes after the delivery has finished or been cut short.
    read_.complete(asio::error::eof, 0);
  }
  // The inbox is the shard's: a Close from elsewhere lets it go there.
  if (relay_ && !unframed_)
    Cross(Crossing::FlowClose, executor(), [self = shared_from_this()] { self->dropInbox(); });
  client.close();
}

// Callers check closed_ first, so the Close frame is queued once. Writes test closed_ and hand
// over their data under the same mutex, so no payload from them can follow that frame.
void Conn::markClosed() {
  closed_ = true;
  closedAt_ = std::chrono::steady_clock::now();
  if (unframed_ || !relay_) return;
  frame f;
  f.version = frameVer1;
  f.option = tunnel::Close;
  f.connID = connID_;
  f.flowID = flowID_;
  relay_->closeFlow(this, &f);
}

void Conn::closeWhenDelivered() {
  platform::AssertOnShard(executor(), "flow close");
  // Bytes in a running write still count as pending until written() subtracts them, so this does
  // not close under a write.
  if (pending() == 0 || unframed_) return Close();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  markClosed();
  // client_ stays set so that pump() can go on; written() calls Close() once the last byte is
  // taken.
  lingering_ = true;
}

bool Conn::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::chrono::steady_clock::time_point Conn::closedAt() const {
  std::lock_guard lock(mutex_);
  return closedAt_;
}

std::size_t Conn::pending() const {
  const auto& in = inbox_;
  return in.size + in.chunkBytes + (in.file ? in.file->size() : 0);
}

void Conn::takeInbox() {
  auto& in = inbox_;
  if (in.block.size() != 0) return;
  std::size_t size = InboxHolders::kInboxBytes;
  // With the budget used up, the flow still gets the lean size, counted past the limit, so waiting
  // bytes have a ring to pass through. releaseInbox() gives back block.size(), so the amount
  // counted here must equal the block's size.
  if (!BacklogMemory::tryTake(size)) {
    size = InboxHolders::kLeanInboxBytes;
    BacklogMemory::take(size);
  }
  in.block = platform::net::TakeBlock(size);
  in.head = 0;
  in.slot = relay_->inboxes().hold(this);
}

// Copies until the bytes or the room run out and returns how many went in. With cap 8, head 6 and
// size 1, five bytes go in as one at index 7 and four from index 0.
std::size_t Conn::fillInbox(const std::uint8_t* bytes, std::size_t n) {
  auto& in = inbox_;
  const std::size_t cap = in.block.size();
  std::size_t done = 0;
  while (done < n && in.size < cap) {
    const std::size_t tail = (in.head + in.size) % cap;
    const std::size_t k = std::min({cap - in.size, cap - tail, n - done});
    std::memcpy(in.block.data() + tail, bytes + done, k);
    in.size += k;
    done += k;
  }
  return done;
}

Result<void> Conn::toBacklog(const std::uint8_t* bytes, std::size_t n) {
  constexpr std::size_t kChunk = kChunkBytes;
  auto& in = inbox_;
  // Memory while the file holds nothing (what it holds is older), within the budget.
  while (n > 0 && !(in.file && in.file->size() > 0)) {
    // A new chunk is needed only when there is none or the last one is full.
    if (in.chunks.empty() || in.chunks.back().end == kChunk) {
      // The chunk last drained comes back first: one that goes out as the next comes in costs
      // nothing (it is still counted in the budget).
      if (in.spareChunk.size() != 0)
        in.chunks.push(BacklogChunk{std::move(in.spareChunk)});
      else if (BacklogMemory::tryTake(kChunk))
        in.chunks.push(BacklogChunk{TakeChunk()});
    }
    // Still no room means the budget refused a chunk, so the rest goes to the file. From then on
    // new bytes go there too until it drains, or they would overtake older ones.
    if (in.chunks.empty() || in.chunks.back().end == kChunk) break;
    auto& c = in.chunks.back();
    const std::size_t k = std::min(kChunk - c.end, n);
    std::memcpy(c.block.data() + c.end, bytes, k);
    c.end += k;
    in.chunkBytes += k;
    bytes += k;
    n -= k;
  }
  if (n == 0) return ok();
  if (!in.file) in.file = std::make_unique<SpillFile>();
  // Stays set after the file has drained, since spilled() tells whether it was ever used.
  in.spilled = true;
  return in.file->append(bytes, n);
}

Result<void> Conn::refill() {
  auto& in = inbox_;
  const std::size_t cap = in.block.size();
  while (in.size < cap) {
    if (!in.chunks.empty()) {
      auto& c = in.chunks.front();
      // The ring may take only part of a chunk. With 100 KiB free, a full 256 KiB chunk gives 100
      // KiB and stays in front with `begin` moved on and 156 KiB left.
      const std::size_t k = fillInbox(c.block.data() + c.begin, c.end - c.begin);
      c.begin += k;
      in.chunkBytes -= k;
      if (c.begin == c.end) {
        // One drained chunk is held back as the spare and stays counted; further ones return to
        // the thread's stock and leave the budget.
        if (in.spareChunk.size() == 0) {
          in.spareChunk = std::move(c.block);
        } else {
          KeepChunk(std::move(c.block));
          BacklogMemory::give(kChunkBytes);
        }
        in.chunks.pop();
      }
      continue;
    }
    if (!in.file || in.file->size() == 0) break;
    // The file is read straight into the ring, one contiguous stretch per round; if the free room
    // wraps, the next round fills the part at the front.
    const std::size_t tail = (in.head + in.size) % cap;
    auto got = in.file->take(in.block.data() + tail, std::min(cap - in.size, cap - tail));
    if (!got) return got.error();
    in.size += *got;
  }
  return ok();
}

// Each chunk held, the spare included, was counted once and is given back once. Dropping the file
// closes it, and as its name is already gone, its space is freed.
void Conn::clearBacklog() {
  auto& in = inbox_;
  in.chunks.drain([](BacklogChunk& c) {
    KeepChunk(std::move(c.block));
    BacklogMemory::give(kChunkBytes);
  });
  if (in.spareChunk.size() != 0) {
    KeepChunk(std::move(in.spareChunk));
    BacklogMemory::give(kChunkBytes);
  }
  in.chunkBytes = 0;
  in.file.reset();
}

Result<void> Conn::put(ConstBuffers payloads, bool* overCap) {
  platform::AssertOnShard(executor(), "flow delivery");
  auto& in = inbox_;
  // After the inbox was dropped, late payload is accepted and forgotten, so it raises no error for
  // the caller.
  if (payloads.totalSize() == 0 || in.dropped) return ok();
  Stream client = GetClient();
  if (!client && !awaitingClient_) return Error("warning: underlying client connection is nil");
  // Both conditions keep the order: a direct write while older bytes wait or are being written
  // would overtake them.
  if (client && pending() == 0 && !in.writing) {
    // Nothing waits ahead of these bytes: what the local end takes at once skips the inbox.
    ErrorCode ec;
    const std::size_t taken = client.impl()->writeSomeNow({payloads.begin(), payloads.count()}, ec);
    if (ec && ec != asio::error::would_block) return Error(ec.message());  // ends the flow
    payloads.consume(taken);
    if (payloads.totalSize() == 0) return ok();
  }
  const std::size_t cap = BacklogFlowCap();
  // Checked before anything is queued, so a refused delivery leaves the backlog as it was. With
  // the default 256 MiB cap and 255 MiB waiting, 1 MiB more fits exactly and one byte beyond that
  // is refused.
  if (pending() + payloads.totalSize() > cap) {
    if (overCap) *overCap = true;
    return Error("its local end is more than " + std::to_string(cap) + " bytes behind");
  }
  // The stall clock starts with the first byte that waits; later deliveries must not restart it,
  // only progress in written() does.
  if (pending() == 0 && !in.writing) in.since = std::chrono::steady_clock::now();
  takeInbox();
  for (const auto& b : payloads) {
    auto* bytes = static_cast<const std::uint8_t*>(b.data());
    std::size_t n = b.size();
    // The ring takes new bytes only while the backlog is empty, because whatever is there is
    // older. Bytes that do not fit go behind it.
    if (in.chunkBytes == 0 && !(in.file && in.file->size() > 0)) {
      const std::size_t k = fillInbox(bytes, n);
      bytes += k;
      n -= k;
    }
    if (n == 0) continue;
    if (auto r = toBacklog(bytes, n); !r) return r;
  }
  pump();
  return ok();
}

void Conn::awaitClient(bool waiting) {
  platform::AssertOnShard(executor(), "flow opening");
  awaitingClient_ = waiting;
  if (waiting) return;
  if (pending() > 0 && !GetClient()) return Close();  // opened without a local end to deliver to
  // Payload that gathered during the wait had no write started for it, so delivery has to be set
  // off here.
  pump();
}

void Conn::discardPending() {
  platform::AssertOnShard(executor(), "flow opening");
  awaitingClient_ = false;
  dropInbox();
}

std::optional<std::chrono::steady_clock::time_point> Conn::waitingSince() const {
  if (pending() == 0 || inbox_.dropped) return std::nullopt;
  return inbox_.since;
}

void Conn::pump() {
  auto& in = inbox_;
  // One write at a time: written() calls back here when it ends, so a put() in between only adds
  // to the queue.
  if (in.writing || in.size == 0 || in.dropped) return;
  Stream client = GetClient();
  if (!client) {
    if (awaitingClient_) return;
    return dropInbox();
  }
  // A write takes up to what one read of the frame reader brings (the whole inbox), so a local
  // end that keeps up drains a turn's payload in a turn and the backlog past the inbox stays for
  // the ends that do not. (An in-memory pipe completes a write only once all of it is buffered:
  // an end that reads steadily is still seen taking bytes well within the stall limit.)
  constexpr std::size_t kWriteMax = InboxHolders::kInboxBytes;
  const std::size_t cap = in.block.size();
  const std::size_t n = std::min(in.size, kWriteMax);
  // A range that wraps is written as two buffers. With cap 8, head 6 and 5 bytes to write, these
  // are 2 bytes from index 6 and 3 from index 0; without a wrap the second is empty.
  const std::size_t first = std::min(n, cap - in.head);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(in.block.data() + in.head, first),
                                         asio::buffer(in.block.data(), n - first)};
  // Set before the write starts, so that if it completes during the call, the reset in written()
  // stands.
  in.writing = true;
  // Goes on on the flow's shard, wherever the local end completes (inline when that is here).
  client.impl()->asyncWriteSome(
      ConstBuffers(bufs), IoHandler([self = shared_from_this()](ErrorCode ec, std::size_t n) {
        asio::dispatch(self->executor(), [self, ec, n] { self->written(ec, n); });
      }));
}

void Conn::written(const ErrorCode& ec, std::size_t n) {
  auto& in = inbox_;
  in.writing = false;
  // The flow was dropped during this write; the block was kept only because the write was reading
  // from it.
  if (in.dropped) return releaseInbox();
  if (ec || n == 0) {
    Close();  // a delivery error ends the flow; it keeps its entry until the server's Close
    return;
  }
  // A short write is fine: only the bytes taken leave the ring, and the next pump() starts at the
  // new head.
  in.head = (in.head + n) % in.block.size();
  in.size -= n;
  in.since = std::chrono::steady_clock::now();
  if (!refill()) {
    Close();  // its backlog file failed: what it held is lost, so the flow cannot go on
    return;
  }
  if (in.size > 0) return pump();
  // Reached only when ring and backlog are both empty, as refill() stops short of a full ring only
  // when the backlog has no more.
  releaseInbox();
  bool finished;
  {
    std::lock_guard lock(mutex_);
    finished = lingering_;
  }
  // Called outside the lock above, since Close() takes the same mutex.
  if (finished) Close();
}

// `dropped` is never cleared, so the flow queues nothing more. The block must outlive a write in
// progress, in which case written() releases it.
void Conn::dropInbox() {
  inbox_.dropped = true;
  inbox_.size = 0;
  clearBacklog();
  if (!inbox_.writing) releaseInbox();
}

void Conn::releaseInbox() {
  auto& in = inbox_;
  clearBacklog();
  if (in.block.size() == 0) return;
  in.size = 0;
  // The size has to be read before the next line moves the block away.
  BacklogMemory::give(in.block.size());
  platform::net::KeepBlock(std::move(in.block));
  // Releasing a slot can move another flow into it; the callback records that flow's new position,
  // which its own release will need.
  relay_->inboxes().release(in.slot,
                            [](Conn* moved, std::size_t slot) { moved->inbox_.slot = slot; });
}

Result<void> Conn::SetupAddress(std::string_view hostport) {
  auto split = platform::net::SplitHostPort(hostport);
  if (!split) return split.error();
  ErrorCode ec;
  auto addr = asio::ip::make_address(split->first, ec);
  // A host name is not an error, but it leaves the stored address and family unchanged.
  if (ec) return ok();
  Address16 bytes{};
  std::uint8_t family = IPv6;
  if (addr.is_v4()) {
    family = IPv4;
    // IPv4 is kept in the 16-byte form: ten zero bytes, two 0xFF bytes, then the four address
    // bytes. GetIPAddress() recognises that form and turns it back to dotted text.
    bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()).to_bytes();
  } else {
    bytes = addr.to_v6().to_bytes();
  }
  setAddress(family, bytes);
  return ok();
}

void Conn::setAddress(std::uint8_t ip, const Address16& address) {
  std::lock_guard lock(mutex_);
  ip_ = ip;
  address_ = address;
}

std::pair<std::string, bool> Conn::GetIPAddress() const {
  Address16 a;
  {
    std::lock_guard lock(mutex_);
    a = address_;
  }
  asio::ip::address_v6 v6(a);
  if (v6.is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), true};
  return {v6.to_string(), true};
}

bool Conn::IsIPv4() const {
  std::lock_guard lock(mutex_);
  return ip_ == IPv4;
}
bool Conn::IsIPv6() const {
  std::lock_guard lock(mutex_);
  return ip_ == IPv6;
}

void Conn::SetClient(Stream client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}
// A framed flow returns an empty stream after Close(), which put() and pump() treat as having no
// local end.
Stream Conn::GetClient() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void Conn::setConnError() {
  std::lock_guard lock(mutex_);
  connError_ = true;
}
bool Conn::ConnectionError() const {
  std::lock_guard lock(mutex_);
  return connError_;
}

std::string Conn::LocalAddr() const {
  if (relay_) return relay_->stream().localAddress();
  return raw_ ? raw_.localAddress() : std::string();
}
std::string Conn::RemoteAddr() const {
  if (relay_) return relay_->stream().remoteAddress();
  return raw_ ? raw_.remoteAddress() : std::string();
}

// For a framed flow this is the data connection's executor, the shard on which its inbox must be
// used.
asio::any_io_executor Conn::executor() const {
  return relay_ ? relay_->executor() : raw_.get_executor();
}

void Conn::asyncReadSome(const platform::net::MutableBuffers& buffers, IoHandler handler) {
  (void)buffers;
  std::lock_guard lock(mutex_);
  if (closed_) {
    // Posted rather than called, because mutex_ is held here and the handler may call back into
    // the flow.
    platform::net::PostCompletion(std::move(handler), executor(), asio::error::eof, 0);
    return;
  }
  // Only one read can be parked; a second fails at once and leaves the first waiting.
  if (read_.active()) {
    platform::net::PostCompletion(std::move(handler), executor(), asio::error::in_progress, 0);
    return;
  }
  // The weak pointer keeps a parked read's cancel hook from holding the flow alive.
  read_.park(std::move(handler), executor(), [weak = weak_from_this()](std::uint64_t id) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    // The id check stops a late cancel of a finished read from aborting a newer one.
    if (self->read_.active() && self->read_.id() == id)
      self->read_.complete(asio::error::operation_aborted, 0);
  });
}

void Conn::asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) {
  if (unframed_) {
    if (IsClosed()) {
      platform::net::PostCompletion(std::move(handler), executor(), asio::error::broken_pipe, 0);
      return;
    }
    raw_.impl()->asyncWriteSome(buffers, std::move(handler));
    return;
  }
  std::lock_guard lock(mutex_);
  if (closed_) {  // "writing to closed connection"
    platform::net::PostCompletion(std::move(handler), executor(), asio::error::broken_pipe, 0);
    return;
  }
  if (!relay_) {
    platform::net::PostCompletion(std::move(handler), executor(), {}, buffers.totalSize());
    return;
  }
  // Handed over with mutex_ held, so Close() cannot slip its frame in between the closed_ test and
  // this call.
  relay_->writeData(this, dataTemplate(), buffers, std::move(handler));
}

std::size_t Conn::readFrom(platform::net::StreamImpl& from, ErrorCode& ec) {
  std::lock_guard lock(mutex_);
  if (unframed_ || closed_ || !relay_) {
    // A closed flow reports would_block too: the caller then falls back to an ordinary write,
    // which fails with broken_pipe.
    ec = asio::error::would_block;
    return 0;
  }
  return relay_->readData(this, dataTemplate(), from, ec);
}

std::shared_ptr<Conn> NewConn(Stream relay, std::uint64_t flowID, bool unframed) {
  if (unframed)
    return std::make_shared<Conn>(nullptr, std::move(relay), newConnID(), flowID, true,
                                  std::weak_ptr<ConnPool>());
  // The data connection is made before `relay` is moved into the flow on the next line. No pool
  // looks after it, so ownsRelay_ has the destructor finish it.
  auto dc = DataConn::New(relay);
  auto conn = std::make_shared<Conn>(std::move(dc), std::move(relay), newConnID(), flowID, false,
                                     std::weak_ptr<ConnPool>());
  conn->ownsRelay_ = true;
  return conn;
}

}  // namespace quelt::tunnel
