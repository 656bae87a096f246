// One data connection: a stream that carries whole 4096-byte frames. Exactly one writer task
// drains its queue, several queued frames per write; flows, keep-alives and closes only enqueue,
// so no frame is ever split by concurrent writers and nobody does network I/O under a lock.
// A failed write, or one that makes no progress for the stall limit (the peer stopped reading),
// closes the data connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "platform/net/pending_io.h"
#include "platform/net/stream.h"
#include "platform/shards.h"
#include "tunnel/frame.h"
#include "tunnel/frame_queue.h"
#include "tunnel/inbox.h"

namespace quelt::tunnel {

namespace asio = boost::asio;
using platform::net::ConstBuffers;
using platform::net::ErrorCode;
using platform::net::IoHandler;
using platform::net::Stream;

class DataConn : public std::enable_shared_from_this<DataConn> {
 public:
  static constexpr std::size_t kRingFrames = 128;  // 512 KiB of queued frames at most
  static constexpr std::size_t kWriteFrames = 64;  // frames per write
  // Writes of at least this many frames are handed to the next shard (see New).
  static constexpr std::size_t kOffloadFrames = 16;
  static constexpr std::chrono::milliseconds kHelperIdle{100};
  // Header-only frames queued beyond a full ring before the frame reader pauses.
  static constexpr std::size_t kReplyBacklog = 1024;
  static constexpr std::chrono::seconds kWriteStall{30};
  // Starts the writer and its watchdog on the stream's executor: the shard this connection,
  // its flows and their local ends live on.
  // A write that makes no progress for `stallLimit` closes the connection.
  static std::shared_ptr<DataConn> New(
      Stream stream, std::chrono::steady_clock::duration stallLimit = kWriteStall);

  explicit DataConn(Stream stream);
  ~DataConn();

  const Stream& stream() const { return stream_; }
  // The executor (shard) on which this connection's tasks run.
  const asio::any_io_executor& executor() const { return executor_; }
  bool closed() const { return closed_.load(); }

  // Queues a header-only frame. Never waits; false when the connection is closed (frame lost).
  bool enqueue(const frame& f);

  // Sends `buffers` as Data frames with the fields of `tmpl`: pieces of 4044 bytes, or one
  // (possibly empty) frame for less. Bytes first fill up the owner's last frame while it is the
  // newest one queued and the writer has not taken it, so a flow whose bytes come faster than
  // they leave sends full frames, and one that trickles loses no time. Completes once every
  // frame is queued, waiting while the queue is full; on a closed connection the frames are lost
  // and the write still succeeds.
  void writeData(const void* owner, const frame& tmpl, const ConstBuffers& buffers,
                 IoHandler handler);

  // Reads what `from` has ready straight into free queue slots as Data frames of `tmpl` (no copy
  // through a buffer of the reader's). would_block, with nothing read, while another write waits
  // for room, the queue is full or the connection is closed: the caller then takes writeData's
  // way. At most kWriteFrames frames at once, after filling up the owner's open frame as
  // writeData does.
  std::size_t readData(const void* owner, const frame& tmpl, platform::net::StreamImpl& from,
                       ErrorCode& ec);

  // Ends a flow: its parked write (if any) fails, then `closeFrame` is queued when given.
  void closeFlow(const void* owner, const frame* closeFrame);

  // Closes the stream; pending writes are dropped, the writer and sleepers wake.
  void close();
  // Lets the writer send what is queued and then end, closing the stream (for a data
  // connection that belongs to a single flow connection which is going away).
  void finish();

  // The frame reader waits here before it reads on while the frames queued beyond a full ring
  // (its own answers among them) reach kReplyBacklog: a peer that stops reading stops being read.
  asio::awaitable<void> waitForRoom();
  bool backlogged() const;

  // Waits `d`; false when the connection closed meanwhile.
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d);

  std::size_t queuedFrames() const;

  // The inboxes of the flows this connection carries (on the shard only).
  InboxHolders& inboxes() { return inboxes_; }

 private:
  struct Waiter {
    const void* owner;
    frame tmpl;
    ConstBuffers buffers;
    std::size_t offset = 0;
    bool started = false;
    platform::net::PendingIo op;
  };

  static asio::awaitable<void> writer(std::shared_ptr<DataConn> self);
  // On the stream's helper thread, once the batch in current_ is out: drops it and takes the
  // next one while any is queued (empty: the writer goes on).
  std::span<const std::uint8_t> nextBatch();
  // Whether the helper's shard has written no frames of its own for kHelperIdle before `now`
  // (steady clock ticks, read once by the caller).
  bool helperIdle(std::chrono::steady_clock::rep now) const;
  template <class Token>
  auto asyncWriteBatches(std::span<const std::uint8_t> first, Token&& token);
  static asio::awaitable<void> watchdog(std::shared_ptr<DataConn> self);
  template <class Token>
  auto asyncWaitWork(Token&& token);
  template <class Token>
  auto asyncWaitRoom(Token&& token);
  // Waiters are reused (under mutex_): a flow write is parked on nearly every frame batch. The
  // records are list nodes spliced between waiters_ and spareWaiters_, so the queue turning over
  // allocates nothing (a deque takes a new block every few dozen parks).
  static constexpr std::size_t kSpareWaiters = 8;
  Waiter& spareWaiter();                       // a cleared record at the front of spareWaiters_
  void retire(std::list<Waiter>::iterator w);  // from waiters_ to the spares
  bool admit(Waiter& w);  // under mutex_: queues what fits; true when all is queued
  void admitWaiters();    // under mutex_
  void wakeWriter();      // under mutex_
  // Under mutex_: the newest queued frame while it is `owner`'s, holds payload and has room,
  // and the writer has not taken it; else null.
  std::uint8_t* openTailOf(const void* owner);
  void wakeReader();  // under mutex_

  Stream stream_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  asio::steady_timer stallTimer_;
  std::chrono::steady_clock::duration stallLimit_ = kWriteStall;
  // When the write in flight started or last made progress (steady clock ticks); 0 when idle.
  std::atomic<std::chrono::steady_clock::rep> writingSince_{0};
  mutable std::mutex mutex_;
  std::atomic<bool> closed_{false};
  bool finishing_ = false;
  FrameQueue queue_{kRingFrames};
  const void* tailOwner_ = nullptr;  // the flow whose Data frame was queued last
  std::list<Waiter> waiters_;        // flows whose writes wait for room, oldest first
  std::list<Waiter> spareWaiters_;
  std::span<const std::uint8_t> current_;  // the batch with the stream's helper, if any
  bool admitting_ = false;                 // the helper asked this shard to admit waiters
  platform::Shard* shard_ = nullptr;       // this connection's shard, when it has a helper
  platform::Shard* helperShard_ = nullptr;
  platform::net::StreamImpl::BatchSource nextBatch_;
  platform::net::PendingIo writerWait_;
  platform::net::PendingIo roomWait_;
  InboxHolders inboxes_;
};

}  // namespace quelt::tunnel
