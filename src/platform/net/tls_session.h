// TLS of the streams that TlsClient/TlsServer make, over a BIO of our own: a write encrypts all
// it is given (as many records as it takes) straight into the buffer of one transport write; a
// read decrypts every buffered record that fits the caller's buffers, OpenSSL taking the
// ciphertext from the buffer the transport read landed in. Bulk transfers thus cost one
// transport operation per batch instead of one per 16 KiB record, and no copies through memory
// BIOs.
//
// As with any TLS stream, reads and writes must be started from one strand (or one thread); the
// intermediate steps run on the completion handler's executor.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/spare_blocks.h"
#include "platform/net/stream.h"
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

  asio::any_io_executor executor() const override;
  void asyncReadSome(const MutableBuffers& buffers, IoHandler handler) override;
  void asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) override;
  void close() override;
  // Sends the close_notify; does not wait for the peer's.
  void asyncShutdown(IoHandler handler) override;
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }
  SSL* tlsHandle() const override { return ssl_; }

 private:
  struct ReadStep;
  struct WriteStep;
  struct ShutdownStep;

  static BIO_METHOD* bioMethod();
  static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  // Where the next transport read lands: after what OpenSSL has not taken yet.
  asio::mutable_buffer readRoom();
  void received(std::size_t n) { unread_ += n; }

  // Decrypts into `buffers`; true when the read can complete (bytes, end or error).
  bool drain(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec);
  void fill(const MutableBuffers& buffers, IoHandler handler);
  // Makes the ciphertext written so far the next transport write (`sending_`).
  std::size_t takeOutput();
  ErrorCode transportError(ErrorCode ec) const;
  // Makes the buffer transport reads land in at least (shrink: at most) `size` bytes.
  void stage(std::size_t size);
  void shrink(std::size_t size);
  void restage(std::size_t size);  // keeps the unread bytes
  asio::awaitable<ErrorCode> flush();

  Next next_;
  TlsContext context_;  // outlives the SSL object and any callbacks stored in it
  SSL* ssl_ = nullptr;
  Block staging_;                      // what transport reads land in
  std::size_t taken_ = 0;              // staging bytes OpenSSL has read
  std::size_t unread_ = 0;             // staging bytes after those, not read yet
  std::vector<std::uint8_t> output_;   // ciphertext OpenSSL wrote since the last takeOutput
  std::vector<std::uint8_t> sending_;  // ciphertext of the write in progress
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
  std::function<asio::awaitable<void>()> suspend_;
};

extern template class TlsSession<asio::ip::tcp::socket>;
extern template class TlsSession<Stream>;

}  // namespace quelt::platform::net
