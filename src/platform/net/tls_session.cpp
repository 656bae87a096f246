#include "platform/net/tls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstring>

#include "platform/net/address.h"
#include "platform/net/pending_io.h"
#include "platform/net/socket_io.h"
#include "platform/net/tcp_stream.h"

namespace quelt::platform::net {
namespace {

constexpr std::size_t kRecordStaging = 17 * 1024;  // one full record with its overhead
constexpr std::size_t kBulkStaging = 256 * 1024;
constexpr std::size_t kMaxWrite = 256 * 1024;  // plaintext taken by one write

// The error of a failed SSL call, as the TLS layer of Asio reports it.
ErrorCode sslError(int err) {
  unsigned long code = ERR_get_error();
  if (err == SSL_ERROR_SSL || (err == SSL_ERROR_SYSCALL && code != 0))
    return ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

// Intermediate steps run where the caller's handler runs and are cancelled with it.
template <class Step>
auto bindLike(asio::cancellation_slot slot, asio::any_completion_executor ex, Step step) {
  return asio::bind_cancellation_slot(slot, asio::bind_executor(std::move(ex), std::move(step)));
}

}  // namespace

std::string TransportAddress(const asio::ip::tcp::socket& next, bool local) {
  return SocketAddress(next, local);
}
std::string TransportAddress(const Stream& next, bool local) {
  return local ? next.localAddress() : next.remoteAddress();
}
void CloseTransport(asio::ip::tcp::socket& next) {
  ShutdownSocket(next);
}
void CloseTransport(Stream& next) {
  next.close();
}

namespace {

// The transport operations of the data path: on a socket, those of socket_io.h.
void TransportReadSome(std::shared_ptr<const void> owner, asio::ip::tcp::socket& next,
                       asio::mutable_buffer b, IoHandler handler) {
  ReadSome(std::move(owner), next, MutableBuffers(b), std::move(handler));
}
void TransportReadSome(std::shared_ptr<const void>, Stream& next, asio::mutable_buffer b,
                       IoHandler handler) {
  next.async_read_some(b, std::move(handler));
}
void TransportWrite(std::shared_ptr<const void> owner, asio::ip::tcp::socket& next,
                    asio::const_buffer b, IoHandler handler) {
  WriteAllNow(std::move(owner), next, b, std::move(handler));
}
void TransportWrite(std::shared_ptr<const void>, Stream& next, asio::const_buffer b,
                    IoHandler handler) {
  asio::async_write(next, b, TransferAllAtOnce(), std::move(handler));
}
void NonBlocking(asio::ip::tcp::socket& next) {
  ErrorCode ec;
  next.non_blocking(true, ec);
}
void NonBlocking(Stream&) {}

}  // namespace

template <class Next>
BIO_METHOD* TlsSession<Next>::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "session buffers");
    if (!m || !BIO_meth_set_write_ex(m, &TlsSession::bioWrite) ||
        !BIO_meth_set_read_ex(m, &TlsSession::bioRead) ||
        !BIO_meth_set_ctrl(m, &TlsSession::bioCtrl))
      throw std::bad_alloc();
    return m;
  }();
  return method;
}

template <class Next>
int TlsSession<Next>::bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto& s = *static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Same element type on both sides, so the insert is one memmove.
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  s.output_.insert(s.output_.end(), bytes, bytes + size);
  *written = size;
  return 1;
}

template <class Next>
int TlsSession<Next>::bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto& s = *static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s.unread_ == 0) {
    BIO_set_retry_read(bio);  // drained means "wants more", not the end
    *read = 0;
    return 0;
  }
  std::size_t n = std::min(size, s.unread_);
  std::memcpy(data, s.staging_.data() + s.taken_, n);
  s.taken_ += n;
  s.unread_ -= n;
  *read = n;
  return 1;
}

template <class Next>
long TlsSession<Next>::bioCtrl(BIO* bio, int cmd, long, void*) {
  auto& s = *static_cast<TlsSession*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // written output goes out with the next transport write
    case BIO_CTRL_PENDING:
      return static_cast<long>(s.unread_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s.output_.size());
    default:
      return 0;
  }
}

template <class Next>
asio::mutable_buffer TlsSession<Next>::readRoom() {
  if (unread_ == 0) {
    taken_ = 0;
  } else if (taken_ > 0) {
    std::memmove(staging_.data(), staging_.data() + taken_, unread_);
    taken_ = 0;
  }
  return asio::buffer(staging_.data() + unread_, staging_.size() - unread_);
}

template <class Next>
TlsSession<Next>::TlsSession(Next next, TlsContext context)
    : next_(std::move(next)), context_(std::move(context)) {
  local_ = TransportAddress(next_, true);
  remote_ = TransportAddress(next_, false);
  NonBlocking(next_);
  ssl_ = SSL_new(context_->native_handle());
  BIO* bio = BIO_new(bioMethod());
  if (!ssl_ || !bio) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference serves both directions
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  // Renegotiation would need writes from inside reads; nothing here asks for it.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

template <class Next>
TlsSession<Next>::~TlsSession() {
  SSL_free(ssl_);  // frees the BIO
}

template <class Next>
void TlsSession<Next>::expectServerName(const std::string& name) {
  ErrorCode ec;
  asio::ip::make_address(name, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
  }
}

template <class Next>
asio::any_io_executor TlsSession<Next>::executor() const {
  return const_cast<Next&>(next_).get_executor();
}

template <class Next>
void TlsSession<Next>::close() {
  if (!closed_.exchange(true)) CloseTransport(next_);
}

template <class Next>
ErrorCode TlsSession<Next>::transportError(ErrorCode ec) const {
  if (ec != asio::error::eof) return ec;
  // The transport ended: a clean end only after the peer's close_notify.
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)
             ? ec
             : ErrorCode(asio::ssl::error::stream_truncated);
}

template <class Next>
void TlsSession<Next>::restage(std::size_t size) {
  // The block given up serves this thread's next restage the other way: a session that swings
  // between trickle and bulk allocates nothing.
  Block fresh = TakeBlock(size);
  if (unread_ > 0) std::memcpy(fresh.data(), staging_.data() + taken_, unread_);
  taken_ = 0;
  KeepBlock(std::move(staging_));
  staging_ = std::move(fresh);
}

template <class Next>
void TlsSession<Next>::stage(std::size_t size) {
  if (staging_.size() < size) restage(size);
}

template <class Next>
void TlsSession<Next>::shrink(std::size_t size) {
  if (staging_.size() > size && unread_ <= size) restage(size);
}

template <class Next>
std::size_t TlsSession<Next>::takeOutput() {
  sending_.swap(output_);
  output_.clear();
  return sending_.size();
}

template <class Next>
asio::awaitable<ErrorCode> TlsSession<Next>::flush() {
  if (takeOutput() == 0) co_return ErrorCode();
  auto [ec, n] = co_await asio::async_write(next_, asio::buffer(sending_),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class Next>
asio::awaitable<ErrorCode> TlsSession<Next>::handshake(bool client) {
  if (client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  stage(kRecordStaging);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if ((err == SSL_ERROR_WANT_CLIENT_HELLO_CB || err == SSL_ERROR_WANT_X509_LOOKUP) && suspend_) {
      if (auto sent = co_await flush()) co_return sent;
      co_await suspend_();
      continue;
    }
    ErrorCode failed = r == 1 || err == SSL_ERROR_WANT_READ ? ErrorCode() : sslError(err);
    // What the handshake wrote goes out first, a failure's alert too.
    auto sent = co_await flush();
    if (failed) co_return failed;
    if (sent) co_return sent;
    if (r == 1) co_return ErrorCode();
    auto [ec, n] = co_await next_.async_read_some(readRoom(), asio::as_tuple(asio::use_awaitable));
    received(n);
    if (ec) co_return transportError(ec);
  }
}

template <class Next>
bool TlsSession<Next>::drain(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec) {
  n = 0;
  for (const auto& b : buffers) {
    auto* p = static_cast<std::uint8_t*>(b.data());
    std::size_t room = b.size();
    while (room > 0) {
      ERR_clear_error();
      int r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
      if (r > 0) {
        p += r;
        room -= static_cast<std::size_t>(r);
        n += static_cast<std::size_t>(r);
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) return n > 0;
      if (n > 0) return true;  // bytes first; the end or the error comes with the next read
      ec = err == SSL_ERROR_ZERO_RETURN ? ErrorCode(asio::error::eof) : sslError(err);
      return true;
    }
  }
  return true;
}

template <class Next>
struct TlsSession<Next>::ReadStep {
  std::shared_ptr<TlsSession> self;
  MutableBuffers buffers;
  IoHandler handler;

  void operator()(ErrorCode ec, std::size_t got) {
    auto& s = *self;
    // A transport read that filled the staging buffer means more is queued: read in bulk.
    const bool filled = got > 0 && got == s.staging_.size() - s.unread_;
    s.received(got);
    if (filled)
      s.stage(kBulkStaging);
    else if (got < kRecordStaging)
      s.shrink(kRecordStaging);  // trickling again: an idle session holds one record's room
    std::size_t n = 0;
    ErrorCode readEc;
    if (s.drain(buffers, n, readEc)) return std::move(handler)(readEc, n);
    if (ec) return std::move(handler)(s.transportError(ec), 0);
    s.fill(buffers, std::move(handler));
  }
};

template <class Next>
void TlsSession<Next>::fill(const MutableBuffers& buffers, IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, executor());
  auto self = this->shared_from_this();
  TransportReadSome(self, next_, readRoom(),
                    bindLike(slot, std::move(ex), ReadStep{self, buffers, std::move(handler)}));
}

template <class Next>
void TlsSession<Next>::asyncReadSome(const MutableBuffers& buffers, IoHandler handler) {
  if (buffers.totalSize() == 0) return PostCompletion(std::move(handler), executor(), {}, 0);
  stage(kRecordStaging);
  std::size_t n = 0;
  ErrorCode ec;
  if (drain(buffers, n, ec)) return PostCompletion(std::move(handler), executor(), ec, n);
  fill(buffers, std::move(handler));
}

template <class Next>
struct TlsSession<Next>::WriteStep {
  std::shared_ptr<TlsSession> self;
  std::size_t plaintext;
  IoHandler handler;

  void operator()(ErrorCode ec, std::size_t) { std::move(handler)(ec, ec ? 0 : plaintext); }
};

template <class Next>
void TlsSession<Next>::asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) {
  std::size_t taken = 0;
  ErrorCode ec;
  for (const auto& b : buffers) {
    auto* p = static_cast<const std::uint8_t*>(b.data());
    std::size_t left = std::min(b.size(), kMaxWrite - taken);
    while (left > 0) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
      if (r <= 0) {
        ec = sslError(SSL_get_error(ssl_, r));
        break;
      }
      p += r;
      left -= static_cast<std::size_t>(r);
      taken += static_cast<std::size_t>(r);
    }
    if (ec || taken == kMaxWrite) break;
  }
  if (taken == 0 && (ec || buffers.totalSize() == 0))
    return PostCompletion(std::move(handler), executor(), ec, 0);
  takeOutput();
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, executor());
  auto self = this->shared_from_this();
  TransportWrite(self, next_, asio::buffer(sending_),
                 bindLike(slot, std::move(ex), WriteStep{self, taken, std::move(handler)}));
}

template <class Next>
struct TlsSession<Next>::ShutdownStep {
  std::shared_ptr<TlsSession> self;
  std::shared_ptr<std::vector<std::uint8_t>> alert;  // apart from a write still in progress
  IoHandler handler;

  void operator()(ErrorCode ec, std::size_t) { std::move(handler)(ec, 0); }
};

template <class Next>
void TlsSession<Next>::asyncShutdown(IoHandler handler) {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  auto alert = std::make_shared<std::vector<std::uint8_t>>(std::move(output_));
  output_ = {};
  if (alert->empty()) return PostCompletion(std::move(handler), executor(), {}, 0);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, executor());
  auto bytes = asio::buffer(*alert);
  auto self = this->shared_from_this();
  TransportWrite(
      self, next_, bytes,
      bindLike(slot, std::move(ex), ShutdownStep{self, std::move(alert), std::move(handler)}));
}

template class TlsSession<asio::ip::tcp::socket>;
template class TlsSession<Stream>;

}  // namespace quelt::platform::net
