// TLS of the streams that TlsClient/TlsServer make, over memory BIOs: a write encrypts all it is
// given (as many records as it takes) and hands the ciphertext to one transport write; a read
// decrypts every buffered record that fits the caller's buffers. Bulk transfers thus cost one
// transport operation per batch instead of one per 16 KiB record.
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

  // Decrypts into `buffers`; true when the read can complete (bytes, end or error).
  bool drain(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec);
  void fill(const MutableBuffers& buffers, IoHandler handler);
  // Moves the ciphertext waiting in the write BIO to `sending_`.
  std::size_t takeOutput();
  ErrorCode transportError(ErrorCode ec) const;
  // Makes the buffer transport reads land in at least `size` bytes.
  void stage(std::size_t size);
  asio::awaitable<ErrorCode> flush();

  Next next_;
  TlsContext context_;  // outlives the SSL object and any callbacks stored in it
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;                        // ciphertext read from the transport (owned by ssl_)
  BIO* out_ = nullptr;                       // ciphertext to send (owned by ssl_)
  std::unique_ptr<std::uint8_t[]> staging_;  // what one transport read lands in
  std::size_t stagingSize_ = 0;
  std::vector<std::uint8_t> sending_;  // ciphertext of the write in progress
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
  std::function<asio::awaitable<void>()> suspend_;
};

extern template class TlsSession<asio::ip::tcp::socket>;
extern template class TlsSession<Stream>;

}  // namespace quelt::platform::net
