// A flow connection: one multiplexed stream of a data connection, usable as a Stream. Writes
// leave as Data frames; inbound payload never passes through reads: the pool's frame reader
// hands it over with put(), on the flow's shard, into the flow's inbox and backlog, which write
// it to the flow's local end (`client`) in order. A read only reports the end of the flow. Close
// sends one Close frame, whichever side ends the flow first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/net/pending_io.h"
#include "platform/net/spare_blocks.h"
#include "platform/net/stream.h"
#include "tunnel/backlog.h"
#include "tunnel/data_conn.h"
#include "tunnel/frame.h"

namespace quelt::tunnel {

class ConnPool;
class Conn;
std::shared_ptr<Conn> NewConn(Stream relay, std::uint64_t flowID, bool unframed);

class Conn final : public platform::net::StreamImpl, public std::enable_shared_from_this<Conn> {
 public:
  // Framed flows go over a data connection; unframed ones write raw bytes to `raw`.
  Conn(std::shared_ptr<DataConn> relay, Stream raw, std::uint64_t connID, std::uint64_t flowID,
       bool unframed, std::weak_ptr<ConnPool> pool);
  ~Conn() override;

  // Header-only frame of `type` (version 2) with the flow's family byte and ids.
  Result<void> WriteFrame(std::uint16_t type);
  // Opens the flow on the far side before any payload: a header-only Data frame.
  Result<void> Ready() { return WriteFrame(Data); }
  // Ends the flow once: one Close frame, then the local end is closed and forgotten (with what
  // its inbox still held).
  void Close();
  // The far side ended the flow: its Close frame now, the local end closed once it has taken
  // what the inbox holds (or when Close() cuts that short).
  void closeWhenDelivered();
  bool IsClosed() const;

  // On the shard: takes all of `payloads`. What the local end takes at once goes straight to it
  // (while nothing waits ahead), the rest to the inbox and past it to the flow's backlog (see
  // backlog.h), all written to the local end in order. Fails when the local end failed, or, with
  // `overCap` set, when the flow would be behind by more than the per-flow cap: the flow is to end.
  Result<void> put(ConstBuffers payloads, bool* overCap = nullptr);
  // On the shard, while a new inbound flow is being resolved: its payload waits for the local
  // end it is about to get.
  void awaitClient(bool waiting);
  // On the shard: a flow that did not open lets go of what waited for it.
  void discardPending();
  // On the shard: since when the local end has taken nothing while payload waits for it; none
  // when nothing waits.
  std::optional<std::chrono::steady_clock::time_point> waitingSince() const;
  // On the shard: whether any of the backlog went to a file.
  bool spilled() const { return inbox_.spilled; }

  // Reads what `from` has ready straight into the data connection's queue as this flow's Data
  // frames; would_block when it cannot now (see DataConn::readData): then write() the bytes.
  std::size_t readFrom(platform::net::StreamImpl& from, ErrorCode& ec);

  // Stores the far client's address from "host:port"; a host that is no IP literal is ignored.
  Result<void> SetupAddress(std::string_view hostport);
  std::pair<std::string, bool> GetIPAddress() const;
  bool IsIPv4() const;
  bool IsIPv6() const;
  std::uint64_t FlowID() const { return flowID_; }
  std::uint64_t ConnID() const { return connID_; }
  void SetClient(Stream client);
  Stream GetClient() const;
  bool ConnectionError() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  const std::shared_ptr<DataConn>& relay() const { return relay_; }
  // Pool internals.
  void setConnError();
  void setAddress(std::uint8_t ip, const Address16& address);
  std::chrono::steady_clock::time_point closedAt() const;

  // StreamImpl
  asio::any_io_executor executor() const override;
  void asyncReadSome(const platform::net::MutableBuffers& buffers, IoHandler handler) override;
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override;
  void close() override { Close(); }
  std::string localAddress() const override { return LocalAddr(); }
  std::string remoteAddress() const override { return RemoteAddr(); }

 private:
  friend std::shared_ptr<Conn> NewConn(Stream relay, std::uint64_t flowID, bool unframed);
  frame headerTemplate(std::uint16_t type) const;  // under mutex_
  frame dataTemplate() const;                      // under mutex_: Data, with the address
  void markClosed();  // under mutex_: closed, and the Close frame queued
  // The inbox and backlog, on the shard.
  std::size_t pending() const;  // every byte not yet taken by the local end
  void takeInbox();
  std::size_t fillInbox(const std::uint8_t* bytes, std::size_t n);
  Result<void> toBacklog(const std::uint8_t* bytes, std::size_t n);
  Result<void> refill();  // the inbox from the backlog, oldest first
  void pump();
  void written(const ErrorCode& ec, std::size_t n);
  void dropInbox();
  void releaseInbox();
  void clearBacklog();

  mutable std::mutex mutex_;
  std::uint8_t ip_ = IPv0;
  Address16 address_{};
  const std::uint64_t connID_;
  const std::uint64_t flowID_;
  Stream client_;
  const std::shared_ptr<DataConn> relay_;
  const Stream raw_;
  const std::weak_ptr<ConnPool> pool_;
  bool connError_ = false;
  bool closed_ = false;
  bool lingering_ = false;  // closed, but the local end still takes what the inbox holds
  const bool unframed_;
  bool ownsRelay_ = false;  // made by NewConn: the data connection ends with this flow
  std::chrono::steady_clock::time_point closedAt_{};
  platform::net::PendingIo read_;

  // Inbound payload not yet taken by the local end: a ring in a block held only while bytes wait,
  // then (older first) backlog chunks in memory, then the backlog file.
  struct Inbox {
    platform::net::Block block;
    std::size_t head = 0;
    std::size_t size = 0;
    std::size_t slot = 0;  // in the data connection's InboxHolders while `block` is held
    bool writing = false;
    bool dropped = false;  // the flow ended: what waits is let go
    bool spilled = false;
    std::chrono::steady_clock::time_point since{};
    ChunkQueue chunks;
    platform::net::Block spareChunk;  // the one drained last, while the backlog goes on
    std::size_t chunkBytes = 0;
    std::unique_ptr<SpillFile> file;
  };
  bool awaitingClient_ = false;  // on the shard
  Inbox inbox_;
};

// A fresh connection id from the cryptographic random source, in [0, 2^63 - 1).
std::uint64_t newConnID();

// A flow connection without pool over `relay`: framed (over a data connection made for `relay`)
// or, with `unframed`, writing raw bytes to `relay`.
std::shared_ptr<Conn> NewConn(Stream relay, std::uint64_t flowID, bool unframed);

}  // namespace quelt::tunnel
