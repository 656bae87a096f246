// TLS of the streams that TlsClient/TlsServer make, over a BIO of our own: a write encrypts all
// it is given (as many records as it takes) straight into the buffer of one transport write; a
// read decrypts every buffered record that fits the caller's buffers from the buffer the
// transport read landed in. Bulk transfers thus cost one transport operation per batch instead of
// one per 16 KiB record, and no copies through memory BIOs.
//
// OpenSSL runs the handshake. A TLS 1.3 session then protects its records itself (tls_records.h)
// where it can: reading always, writing too once the records OpenSSL wrote under the application
// key (a server's session tickets) are known. The rest stays with OpenSSL.
//
// As with any TLS stream, reads and writes must be started from one strand (or one thread); the
// intermediate steps run on the completion handler's executor.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/spare_blocks.h"
#include "platform/net/stream.h"
#include "platform/net/tls_records.h"
#include "platform/net/tls_stream.h"

namespace quelt::platform::net {

// The transport under a TLS layer (a socket or any stream): its "host:port" ends, empty when it
// has none, and its close.
std::string TransportAddress(const asio::ip::tcp::socket& next, bool local);
std::string TransportAddress(const Stream& next, bool local);
void CloseTransport(asio::ip::tcp::socket& next);
void CloseTransport(Stream& next);

template <class Next>
class TlsSession final : public StreamImpl, public std::enable_shared_from_this<TlsSession<Next>> {
 public:
  TlsSession(Next next, TlsContext context);
  ~TlsSession() override;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Client only: SNI (names only) and the name the peer's certificate must carry.
  void expectServerName(const std::string& name);
  // Server only: what the handshake awaits when a ClientHello or certificate callback asks to
  // be called again (OpenSSL's retry), so the choice can wait for I/O off the callback; the
  // handshake then resumes. Without it such a request fails the handshake.
  void onSuspend(std::function<asio::awaitable<void>()> resume) { suspend_ = std::move(resume); }
  asio::awaitable<ErrorCode> handshake(bool client);
  // Which directions our own records protect once the handshake is done.
  bool ownsReads() const { return in_ != nullptr; }
  bool ownsWrites() const { return out_ != nullptr || offloading_; }
  // How many records our writes seal under one key before they move to the next (AES-GCM's
  // safe limit is about 2^24.5 full records).
  void rekeyAfter(std::uint64_t records) { rekeyAfter_ = records; }

  asio::any_io_executor executor() const override;
  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override;
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override;
  void close() override;
  // Sends the close_notify; does not wait for the peer's.
  void asyncShutdown(IoHandler handler) override;
  void asyncWaitReadable(IoHandler handler) override;
  void cancelWaitReadable() override;
  // On a socket transport (a socket, or a stream with a nativeSocket), asyncWriteBatches seals
  // and sends our own records of batches of at least `threshold` bytes on `helper`'s thread, one
  // after another, waiting there for room in the socket, so the caller's thread makes the next
  // batches meanwhile instead of waiting on the cipher and the kernel.
  void offloadBulkWrites(const asio::any_io_executor& helper, std::size_t threshold) override;
  void asyncWriteBatches(std::span<const std::uint8_t> first, const BatchSource& next,
                         IoHandler handler) override;
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }
  SSL* tlsHandle() const override { return ssl_; }

 private:
  class Bytes;
  struct ReadStep;
  struct WriteStep;
  struct ShutdownStep;
  struct ReadOutputStep;

  static BIO_METHOD* bioMethod();
  static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  // Where the next transport read lands: after what OpenSSL has not taken yet.
  asio::mutable_buffer readRoom();
  void received(std::size_t n) { unread_ += n; }

  // Decrypts into `buffers`; true when the read can complete (bytes, end or error).
  bool drain(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec);
  bool drainRecords(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec);
  // Opens the next whole record in the staging buffer: content goes to `out` when `room` holds
  // it (`direct` bytes), else stays in the staging buffer for the next reads. False when no
  // whole record is buffered.
  bool openRecord(std::uint8_t* out, std::size_t room, std::size_t& direct);
  void control(std::uint8_t type, const std::uint8_t* data, std::size_t size);
  // A record refused: reads fail with `reason` from now on, and the peer is sent the fatal
  // `alert` (none for 0) once; nothing is written after it.
  void readFailed(int reason, std::uint8_t alert);
  void sendAlert();
  // After the handshake: our records take over where they can.
  void takeOverRecords();
  // Follows the records OpenSSL sealed under our application key, in what a handshake step wrote
  // (`sending_`).
  void countSslRecords();
  void writeRecords(const ConstBuffers& buffers, IoHandler handler);
  // Seals `total` bytes of `buffers` as records into `into`, after a KeyUpdate when `keyUpdate`;
  // false when a record could not be sealed.
  bool sealRecords(RecordKeys& keys, const ConstBuffers& buffers, std::size_t total, bool keyUpdate,
                   Bytes& into);
  // The fatal `alert` sealed into alert_ (alertSize_ 0 when it could not be).
  void sealAlert(std::uint8_t alert);
  // asyncWriteBatches on the helper's thread: seals each batch into sending_ and sends it,
  // waiting there for room in the socket, until `next` has no more or the writer's thread must
  // take over (an error, a close, a key update).
  struct Batches;
  struct BatchRun;  // the session and its Batches, handed along
  static void sendBatches(BatchRun run);
  static void waitForRoom(BatchRun run);
  // Back on the writer's thread after asyncWriteBatches: `sent` of the last batch's sealed bytes
  // (sending_) went out (`error`: errno, or 0); `total`: that batch's plaintext, 0 when `next`
  // took it. While the helper runs, this thread touches neither the write keys nor sending_.
  void offloaded(bool sealed, std::size_t sent, int error, std::size_t total, IoHandler handler);
  // Sends what was written since the last takeOutput; the write completes with `plaintext`.
  // Behind a transport write in progress it waits for that write.
  void sendOutput(std::size_t plaintext, IoHandler handler);
  // Sends at once what OpenSSL wrote while reading (an alert refusing a renegotiation), unless a
  // transport write is in progress, which sends it after its own bytes.
  void sendReadOutput();
  void fill(const MutableBuffers& buffers, IoHandler handler);
  // Makes the ciphertext written so far the next transport write (`sending_`).
  std::size_t takeOutput();
  ErrorCode transportError(ErrorCode ec) const;
  // Makes the buffer transport reads land in at least (shrink: at most) `size` bytes.
  void stage(std::size_t size);
  void shrink(std::size_t size);
  void restage(std::size_t size);  // keeps the unread bytes
  asio::awaitable<ErrorCode> flush();

  // Bytes without a vector's zero-fill on growth: records are sealed straight into it.
  class Bytes {
   public:
    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    // Room for `n` more bytes at the end, counted as written.
    std::uint8_t* extend(std::size_t n);
    void resize(std::size_t n) { size_ = n; }  // n <= size()
    void clear() { size_ = 0; }
    void swap(Bytes& other) noexcept;

   private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  Next next_;
  TlsContext context_;  // outlives the SSL object and any callbacks stored in it
  SSL* ssl_ = nullptr;
  TrafficSecrets secrets_;           // what the key log reports during the handshake
  std::unique_ptr<RecordKeys> in_;   // set when our records took over reading
  std::unique_ptr<RecordKeys> out_;  // ... and writing (with the helper during a hand-off)
  // During the handshake: the records OpenSSL sealed under our application key, opened in turn
  // (none yet before the key is derived); nothing once their count is unsure.
  std::optional<std::unique_ptr<RecordKeys>> sslWritten_;
  bool client_ = false;
  bool peerClosed_ = false;    // close_notify read
  bool keyUpdateDue_ = false;  // the peer asked for our next keys, or ours are spent
  std::uint64_t rekeyAfter_ = std::uint64_t{1} << 24;
  bool closeSent_ = false;        // close_notify or a fatal alert: nothing more is written
  bool failed_ = false;           // a fatal alert is due or went out
  bool writing_ = false;          // a transport write of ours is in progress
  std::uint64_t sslRecords_ = 0;  // records OpenSSL's writes sealed under their current keys
  std::array<std::uint8_t, 2 + kRecordOverhead> alert_{};
  std::size_t alertSize_ = 0;  // a sealed fatal alert waiting for the write in progress
  ErrorCode readError_;        // reported once the bytes before it are read
  std::size_t plainAt_ = 0;    // opened content in staging_ not read yet
  std::size_t plainLeft_ = 0;
  std::vector<std::uint8_t> handshakeIn_;  // a post-handshake message split over records
  Block staging_;                          // what transport reads land in
  std::size_t taken_ = 0;                  // staging bytes read (by OpenSSL, or opened by us)
  std::size_t unread_ = 0;                 // staging bytes after those, not read yet
  Bytes output_;                           // ciphertext written since the last takeOutput
  Bytes sending_;                          // ciphertext of the write in progress
  std::optional<std::pair<std::size_t, IoHandler>> queuedWrite_;  // waits for that write
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
  std::function<asio::awaitable<void>()> suspend_;
  asio::any_io_executor helper_;  // where bulk writes are sealed and sent, if anywhere
  std::size_t offloadAt_ = 0;
  bool offloading_ = false;                    // batches are with the helper
  std::unique_ptr<Batches> batches_;           // for the next hand-off, while none is out
  std::uint8_t deferredAlert_ = 0;             // a fatal alert to seal once the helper is done
  std::optional<IoHandler> deferredShutdown_;  // a shutdown asked for while the helper seals
  // The helper takes no further batch: a read failed, or the peer asked for our next keys.
  std::atomic<bool> stopBatches_{false};
};

extern template class TlsSession<asio::ip::tcp::socket>;
extern template class TlsSession<Stream>;

}  // namespace quelt::platform::net
