#include "platform/net/tls_session.h"

#include <openssl/err.h>
#include <openssl/tls1.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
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

// A failure our own records find, with the reason OpenSSL gives for it.
ErrorCode sslReason(int reason) {
  return ErrorCode(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                   asio::error::get_ssl_category());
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
// The descriptor a helper thread may send on (-1: none), valid while the session lives.
int TransportSocket(asio::ip::tcp::socket& next) {
  return next.native_handle();
}
int TransportSocket(Stream& next) {
  return next.impl()->nativeSocket();
}
// Watching an idle transport for the peer's next bytes or its end.
void TransportWaitReadable(std::shared_ptr<const void> owner, asio::ip::tcp::socket& next,
                           IoHandler handler) {
  next.async_wait(asio::socket_base::wait_read, [owner = std::move(owner), h = std::move(handler)](
                                                    ErrorCode ec) mutable { std::move(h)(ec, 0); });
}
void TransportWaitReadable(std::shared_ptr<const void>, Stream& next, IoHandler handler) {
  next.impl()->asyncWaitReadable(std::move(handler));
}
void TransportCancelWait(asio::ip::tcp::socket& next) {
  ErrorCode ignored;
  next.cancel(ignored);
}
void TransportCancelWait(Stream& next) {
  next.impl()->cancelWaitReadable();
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
  std::memcpy(s.output_.extend(size), data, size);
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
  AttachTrafficSecrets(ssl_, &secrets_);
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
void TlsSession<Next>::asyncWaitReadable(IoHandler handler) {
  // Bytes already taken from the transport and not read yet count as sent: records behind the
  // last answer, or a close_notify.
  const bool buffered =
      unread_ > 0 || plainLeft_ > 0 || peerClosed_ ||
      (!in_ && (SSL_pending(ssl_) > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0));
  if (buffered) return PostCompletion(std::move(handler), executor(), {}, 0);
  TransportWaitReadable(this->shared_from_this(), next_, std::move(handler));
}

template <class Next>
void TlsSession<Next>::cancelWaitReadable() {
  TransportCancelWait(next_);
}

template <class Next>
ErrorCode TlsSession<Next>::transportError(ErrorCode ec) const {
  if (ec != asio::error::eof) return ec;
  // The transport ended: a clean end only after the peer's close_notify.
  const bool closeNotify = in_ ? peerClosed_ : (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN);
  return closeNotify ? ec : ErrorCode(asio::ssl::error::stream_truncated);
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
void TlsSession<Next>::countSslRecords() {
  if (!sslWritten_) return;
  std::span<const std::uint8_t> own(client_ ? secrets_.client : secrets_.server,
                                    client_ ? secrets_.clientLength : secrets_.serverLength);
  if (!*sslWritten_) {
    if (own.empty()) return;  // not derived yet: nothing went out under it
    const RecordSuite* suite = RecordSuiteOf(SSL_get_current_cipher(ssl_));
    auto keys = std::make_unique<RecordKeys>();
    if (!suite || !keys->init(*suite, own, false)) return sslWritten_.reset();
    *sslWritten_ = std::move(keys);
  }
  if (!(**sslWritten_).countOpened(std::span(sending_.data(), sending_.size())))
    sslWritten_.reset();
}

template <class Next>
asio::awaitable<ErrorCode> TlsSession<Next>::flush() {
  takeOutput();
  countSslRecords();
  if (sending_.size() == 0) co_return ErrorCode();
  auto [ec, n] = co_await asio::async_write(next_, asio::buffer(sending_.data(), sending_.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class Next>
asio::awaitable<ErrorCode> TlsSession<Next>::handshake(bool client) {
  client_ = client;
  if (client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  sslWritten_.emplace();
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
    if (r == 1) {
      takeOverRecords();
      co_return ErrorCode();
    }
    auto [ec, n] = co_await next_.async_read_some(readRoom(), asio::as_tuple(asio::use_awaitable));
    received(n);
    if (ec) co_return transportError(ec);
  }
}

template <class Next>
bool TlsSession<Next>::drain(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec) {
  if (in_) return drainRecords(buffers, n, ec);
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
    const bool done = s.drain(buffers, n, readEc);
    s.sendReadOutput();
    if (done) return std::move(handler)(readEc, n);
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
  const bool done = drain(buffers, n, ec);
  sendReadOutput();
  if (done) return PostCompletion(std::move(handler), executor(), ec, n);
  fill(buffers, std::move(handler));
}

template <class Next>
struct TlsSession<Next>::WriteStep {
  std::shared_ptr<TlsSession> self;
  std::size_t plaintext;
  IoHandler handler;

  void operator()(ErrorCode ec, std::size_t) {
    self->writing_ = false;
    if (self->alertSize_ > 0)
      self->sendAlert();
    else
      self->sendReadOutput();
    std::move(handler)(ec, ec ? 0 : plaintext);
  }
};

template <class Next>
struct TlsSession<Next>::ReadOutputStep {
  std::shared_ptr<TlsSession> self;

  // A failure here shows in the next read or write.
  void operator()(ErrorCode, std::size_t) {
    auto& s = *self;
    s.writing_ = false;
    if (s.alertSize_ > 0) return s.sendAlert();  // it answers a write queued meanwhile
    if (!s.queuedWrite_) return s.sendReadOutput();
    auto [plaintext, handler] = std::move(*s.queuedWrite_);
    s.queuedWrite_.reset();
    s.sendOutput(plaintext, std::move(handler));
  }
};

template <class Next>
void TlsSession<Next>::asyncWriteSome(const ConstBuffers& buffers, IoHandler handler) {
  // The write keys are with the helper: a write goes after the one out there, never beside it.
  if (offloading_)
    return PostCompletion(std::move(handler), executor(), asio::error::in_progress, 0);
  if (out_) return writeRecords(buffers, std::move(handler));
  if (failed_)
    return PostCompletion(std::move(handler), executor(), sslReason(SSL_R_PROTOCOL_IS_SHUTDOWN), 0);
  // OpenSSL never moves its own keys on: spent ones are replaced as our records replace theirs.
  if (sslRecords_ >= rekeyAfter_ && SSL_version(ssl_) == TLS1_3_VERSION &&
      SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1)
    sslRecords_ = 0;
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
      sslRecords_ += (static_cast<std::size_t>(r) + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
    }
    if (ec || taken == kMaxWrite) break;
  }
  if (taken == 0 && (ec || buffers.totalSize() == 0))
    return PostCompletion(std::move(handler), executor(), ec, 0);
  sendOutput(taken, std::move(handler));
}

template <class Next>
void TlsSession<Next>::sendOutput(std::size_t plaintext, IoHandler handler) {
  if (writing_) {
    queuedWrite_.emplace(plaintext, std::move(handler));
    return;
  }
  writing_ = true;
  takeOutput();
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, executor());
  auto self = this->shared_from_this();
  TransportWrite(self, next_, asio::buffer(sending_.data(), sending_.size()),
                 bindLike(slot, std::move(ex), WriteStep{self, plaintext, std::move(handler)}));
}

template <class Next>
void TlsSession<Next>::sendReadOutput() {
  if (writing_ || output_.size() == 0 || closed_) return;
  writing_ = true;
  takeOutput();
  auto self = this->shared_from_this();
  TransportWrite(self, next_, asio::buffer(sending_.data(), sending_.size()),
                 asio::bind_executor(executor(), ReadOutputStep{self}));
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
  std::shared_ptr<std::vector<std::uint8_t>> alert;
  if (failed_) return PostCompletion(std::move(handler), executor(), {}, 0);
  if (offloading_) {
    // The helper seals under the write keys: the close_notify is sealed once they are back, after
    // the records of the batches out there, and no further batch goes.
    stopBatches_ = true;
    deferredShutdown_.emplace(std::move(handler));
    return;
  }
  if (out_) {
    alert = std::make_shared<std::vector<std::uint8_t>>();
    if (!closeSent_) {
      closeSent_ = true;
      static constexpr std::uint8_t closeNotify[] = {1, 0};  // warning, close_notify
      const asio::const_buffer content(closeNotify, sizeof closeNotify);
      alert->resize(sizeof closeNotify + kRecordOverhead);
      alert->resize(out_->seal(RecordType::Alert, std::span(&content, 1), alert->data()));
    }
  } else {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    alert = std::make_shared<std::vector<std::uint8_t>>(output_.data(),
                                                        output_.data() + output_.size());
    output_.clear();
  }
  if (alert->empty()) return PostCompletion(std::move(handler), executor(), {}, 0);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = HandlerExecutor(handler, executor());
  auto bytes = asio::buffer(*alert);
  auto self = this->shared_from_this();
  TransportWrite(
      self, next_, bytes,
      bindLike(slot, std::move(ex), ShutdownStep{self, std::move(alert), std::move(handler)}));
}

template <class Next>
std::uint8_t* TlsSession<Next>::Bytes::extend(std::size_t n) {
  if (size_ + n > capacity_) {
    std::size_t grown = std::max(size_ + n, capacity_ * 2);
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = grown;
  }
  auto* at = data_.get() + size_;
  size_ += n;
  return at;
}

template <class Next>
void TlsSession<Next>::Bytes::swap(Bytes& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

template <class Next>
void TlsSession<Next>::takeOverRecords() {
  const bool client = client_;
  const RecordSuite* suite = RecordSuiteOf(SSL_get_current_cipher(ssl_));
  SSL_SESSION* session = SSL_get_session(ssl_);
  // Anything OpenSSL buffered, or a record limit other than TLS's own, stays with OpenSSL.
  const bool ours =
      SSL_version(ssl_) == TLS1_3_VERSION && suite && SSL_has_pending(ssl_) == 0 && session &&
      SSL_SESSION_get_max_fragment_length(session) == TLSEXT_max_fragment_length_DISABLED;
  if (ours) {
    std::span<const std::uint8_t> peer(client ? secrets_.server : secrets_.client,
                                       client ? secrets_.serverLength : secrets_.clientLength);
    std::span<const std::uint8_t> own(client ? secrets_.client : secrets_.server,
                                      client ? secrets_.clientLength : secrets_.serverLength);
    auto in = std::make_unique<RecordKeys>();
    if (in->init(*suite, peer, false)) {
      in_ = std::move(in);
      // Our records follow those OpenSSL sealed under the key (a server's session tickets).
      const bool counted = sslWritten_.has_value();
      const std::uint64_t before = counted && *sslWritten_ ? (**sslWritten_).records() : 0;
      auto out = std::make_unique<RecordKeys>();
      if (counted && out->init(*suite, own, true, before)) out_ = std::move(out);
    }
  }
  sslWritten_.reset();
  secrets_.wipe();
}

template <class Next>
void TlsSession<Next>::readFailed(int reason, std::uint8_t alert) {
  if (readError_) return;
  readError_ = sslReason(reason);
  // Nothing is written after a fatal alert, the peer's (alert 0) or ours; ours goes out only
  // while no close_notify went before it, and only where our records seal the writes (OpenSSL's
  // keys are its own).
  const bool sayIt = !closeSent_ && alert != 0 && (out_ || offloading_);
  closeSent_ = true;
  failed_ = true;
  stopBatches_ = true;
  if (!sayIt) return;
  // The helper holds the write keys meanwhile: the alert is sealed after its records.
  if (offloading_) {
    deferredAlert_ = alert;
    return;
  }
  sealAlert(alert);
  if (!writing_ && alertSize_ > 0) sendAlert();
}

template <class Next>
void TlsSession<Next>::sealAlert(std::uint8_t alert) {
  const std::uint8_t content[] = {SSL3_AL_FATAL, alert};
  const asio::const_buffer piece(content, sizeof content);
  alertSize_ = out_->seal(RecordType::Alert, std::span(&piece, 1), alert_.data());
}

template <class Next>
void TlsSession<Next>::sendAlert() {
  const std::size_t size = std::exchange(alertSize_, 0);
  writing_ = true;
  auto self = this->shared_from_this();
  // Nothing follows a fatal alert: a write that waited for the one before it is refused.
  TransportWrite(self, next_, asio::buffer(alert_.data(), size), [self](ErrorCode, std::size_t) {
    self->writing_ = false;
    if (!self->queuedWrite_) return;
    auto handler = std::move(self->queuedWrite_->second);
    self->queuedWrite_.reset();
    PostCompletion(std::move(handler), self->executor(), sslReason(SSL_R_PROTOCOL_IS_SHUTDOWN), 0);
  });
}

template <class Next>
bool TlsSession<Next>::drainRecords(const MutableBuffers& buffers, std::size_t& n, ErrorCode& ec) {
  n = 0;
  for (const auto& b : buffers) {
    auto* p = static_cast<std::uint8_t*>(b.data());
    std::size_t room = b.size();
    while (room > 0) {
      std::size_t got = 0;
      if (plainLeft_ > 0) {
        got = std::min(room, plainLeft_);
        std::memcpy(p, staging_.data() + plainAt_, got);
        plainAt_ += got;
        plainLeft_ -= got;
      } else if (readError_ || peerClosed_) {
        if (n == 0) ec = readError_ ? readError_ : ErrorCode(asio::error::eof);
        return true;  // bytes first; the end or the error comes with the next read
      } else if (!openRecord(p, room, got)) {
        return n > 0;
      }
      p += got;
      room -= got;
      n += got;
    }
  }
  return true;
}

template <class Next>
bool TlsSession<Next>::openRecord(std::uint8_t* out, std::size_t room, std::size_t& direct) {
  direct = 0;
  if (unread_ < kRecordHeader) return false;
  std::uint8_t* record = staging_.data() + taken_;
  const std::size_t body = std::size_t{record[3]} << 8 | record[4];
  if (record[0] != static_cast<std::uint8_t>(RecordType::ApplicationData) ||
      body > kMaxRecordBody) {
    if (record[0] != static_cast<std::uint8_t>(RecordType::ApplicationData))
      readFailed(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE);
    else
      readFailed(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW);
    return true;
  }
  // The staging buffer always holds a whole record (kRecordStaging).
  if (unread_ < kRecordHeader + body) return false;
  taken_ += kRecordHeader + body;
  unread_ -= kRecordHeader + body;
  std::uint8_t* sealed = record + kRecordHeader;
  // The content is at most the body less its tag: with that much room it goes to the caller
  // at once, else it is opened in place and read from there.
  const bool toCaller = body > kRecordTag && room >= body - kRecordTag;
  std::uint8_t* plain = toCaller ? out : sealed;
  auto opened = in_->open(record, plain);
  if (!opened)
    return readFailed(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC), true;
  std::size_t size = *opened;
  if (size > kMaxRecordPlaintext + 1)
    return readFailed(SSL_R_DATA_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW), true;
  while (size > 0 && plain[size - 1] == 0) --size;  // padding
  if (size == 0) return readFailed(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE), true;
  const std::uint8_t type = plain[--size];
  if (type != static_cast<std::uint8_t>(RecordType::ApplicationData) || !handshakeIn_.empty()) {
    control(type, plain, size);
  } else if (toCaller) {
    direct = size;
  } else {
    plainAt_ = static_cast<std::size_t>(plain - staging_.data());
    plainLeft_ = size;
  }
  return true;
}

// Alerts and the messages a peer may send after the handshake.
template <class Next>
void TlsSession<Next>::control(std::uint8_t type, const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxMessage = 64 * 1024;
  // Alerts and handshake messages never come in empty records (RFC 8446 section 5.1).
  if (size == 0) return readFailed(SSL_R_BAD_LENGTH, SSL_AD_UNEXPECTED_MESSAGE);
  if (type == static_cast<std::uint8_t>(RecordType::Alert) && handshakeIn_.empty()) {
    if (size != 2) return readFailed(SSL_R_BAD_LENGTH, SSL_AD_DECODE_ERROR);
    if (data[1] == SSL_AD_CLOSE_NOTIFY) {
      peerClosed_ = true;
    } else if (data[1] != SSL_AD_USER_CANCELLED) {
      readFailed(SSL_AD_REASON_OFFSET + data[1], 0);  // the peer's own fatal alert
    }
    return;
  }
  // Handshake messages may span records but never mix with other content.
  if (type != static_cast<std::uint8_t>(RecordType::Handshake))
    return readFailed(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
  if (handshakeIn_.size() + size > kMaxMessage)
    return readFailed(SSL_R_EXCESSIVE_MESSAGE_SIZE, SSL_AD_ILLEGAL_PARAMETER);
  handshakeIn_.insert(handshakeIn_.end(), data, data + size);
  while (handshakeIn_.size() >= 4) {
    const std::size_t length =
        std::size_t{handshakeIn_[1]} << 16 | std::size_t{handshakeIn_[2]} << 8 | handshakeIn_[3];
    if (length > kMaxMessage)
      return readFailed(SSL_R_EXCESSIVE_MESSAGE_SIZE, SSL_AD_ILLEGAL_PARAMETER);
    if (handshakeIn_.size() < 4 + length) return;
    const std::uint8_t message = handshakeIn_[0];
    if (message == SSL3_MT_NEWSESSION_TICKET && client_) {
      // Sessions are not resumed.
    } else if (message == SSL3_MT_KEY_UPDATE) {
      if (length != 1) return readFailed(SSL_R_BAD_KEY_UPDATE, SSL_AD_DECODE_ERROR);
      if (handshakeIn_[4] > SSL_KEY_UPDATE_REQUESTED)
        return readFailed(SSL_R_BAD_KEY_UPDATE, SSL_AD_ILLEGAL_PARAMETER);
      // The new keys start with the next record, so nothing may follow in this one.
      if (handshakeIn_.size() != 5)
        return readFailed(SSL_R_NOT_ON_RECORD_BOUNDARY, SSL_AD_UNEXPECTED_MESSAGE);
      if (!in_->update()) return readFailed(SSL_R_BAD_KEY_UPDATE, SSL_AD_INTERNAL_ERROR);
      if (handshakeIn_[4] == SSL_KEY_UPDATE_REQUESTED) {
        // Answered before our next record: by us, or by OpenSSL's next write.
        if (out_ || offloading_) {
          keyUpdateDue_ = true;
          stopBatches_ = true;  // the helper sends no more records ahead of it
        } else {
          SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED);
        }
      }
    } else {
      return readFailed(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
    }
    handshakeIn_.erase(handshakeIn_.begin(), handshakeIn_.begin() + 4 + length);
  }
}

template <class Next>
void TlsSession<Next>::writeRecords(const ConstBuffers& buffers, IoHandler handler) {
  const std::size_t total = std::min(buffers.totalSize(), kMaxWrite);
  if (total == 0) return PostCompletion(std::move(handler), executor(), {}, 0);
  if (closeSent_)
    return PostCompletion(std::move(handler), executor(), sslReason(SSL_R_PROTOCOL_IS_SHUTDOWN), 0);
  if (out_->records() >= rekeyAfter_) keyUpdateDue_ = true;
  output_.clear();
  const bool sealed = sealRecords(*out_, buffers, total, keyUpdateDue_, output_);
  keyUpdateDue_ = false;
  if (!sealed) {
    // A record that cannot be sealed ends the stream: nothing goes out under a spent key.
    closeSent_ = true;
    output_.clear();
    return PostCompletion(std::move(handler), executor(),
                          ErrorCode(asio::ssl::error::unspecified_system_error), 0);
  }
  sendOutput(total, std::move(handler));
}

template <class Next>
bool TlsSession<Next>::sealRecords(RecordKeys& keys, const ConstBuffers& buffers, std::size_t total,
                                   bool keyUpdate, Bytes& into) {
  static constexpr std::uint8_t keyUpdateMessage[] = {SSL3_MT_KEY_UPDATE, 0, 0, 1,
                                                      SSL_KEY_UPDATE_NOT_REQUESTED};
  const std::size_t records = (total + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
  const std::size_t before = into.size();
  std::uint8_t* start = into.extend(total + records * kRecordOverhead +
                                    (keyUpdate ? sizeof keyUpdateMessage + kRecordOverhead : 0));
  std::uint8_t* at = start;
  bool sealed = true;
  if (keyUpdate) {
    const asio::const_buffer message(keyUpdateMessage, sizeof keyUpdateMessage);
    std::size_t k = keys.seal(RecordType::Handshake, std::span(&message, 1), at);
    sealed = k > 0 && keys.update();
    at += k;
  }
  // Records of up to 16 KiB, gathered across the caller's buffers.
  std::array<asio::const_buffer, ConstBuffers::kMax> pieces;
  const asio::const_buffer* next = buffers.begin();
  std::size_t offset = 0;  // into *next
  std::size_t left = total;
  while (sealed && left > 0) {
    std::size_t count = 0, content = 0;
    while (content < kMaxRecordPlaintext && content < left) {
      std::size_t take = std::min(next->size() - offset, kMaxRecordPlaintext - content);
      take = std::min(take, left - content);
      pieces[count++] =
          asio::const_buffer(static_cast<const std::uint8_t*>(next->data()) + offset, take);
      content += take;
      offset += take;
      if (offset == next->size()) {
        ++next;
        offset = 0;
      }
    }
    std::size_t k = keys.seal(RecordType::ApplicationData, std::span(pieces.data(), count), at);
    sealed = k > 0;
    at += k;
    left -= content;
  }
  into.resize(sealed ? before + static_cast<std::size_t>(at - start) : before);
  return sealed;
}

namespace {
// `room` becomes a descriptor of `ex`'s own for socket `fd`, on a dup (closing it leaves the socket
// open); the errno when it cannot, `room` then empty.
int OpenRoom(std::optional<asio::posix::stream_descriptor>& room, int fd,
             const asio::any_io_executor& ex) {
  room.emplace(ex);
  const int copy = ::dup(fd);
  if (copy < 0) {
    const int error = errno;
    room.reset();
    return error;
  }
  ErrorCode ec;
  room->assign(copy, ec);
  if (!ec) return 0;
  ::close(copy);
  room.reset();
  return ec.value();
}
}  // namespace

template <class Next>
void TlsSession<Next>::offloadBulkWrites(const asio::any_io_executor& helper,
                                         std::size_t threshold) {
  if (TransportSocket(next_) < 0) return;
  helper_ = helper;
  offloadAt_ = std::max<std::size_t>(threshold, 1);
  // Made now, as are the helper's descriptor service and a registration with its reactor (which
  // the reactor keeps for the next), so that handing batches over and waiting for room allocate
  // nothing once data flows.
  if (!batches_) batches_ = std::make_unique<Batches>();
  std::optional<asio::posix::stream_descriptor> room;
  OpenRoom(room, TransportSocket(next_), helper_);
}

namespace {
// A key update, or keys about to be spent, stay with the writer's own thread.
constexpr std::uint64_t kBatchRecords = kMaxWrite / kMaxRecordPlaintext;
}  // namespace

// What the helper's thread holds of asyncWriteBatches while it runs. One per session, kept for the
// next hand-off, so handing batches over allocates nothing once the flow runs.
template <class Next>
struct TlsSession<Next>::Batches {
  int fd = -1;
  const BatchSource* next = nullptr;
  // Set by emplace: this Boost's move assignment of a handler wraps it in itself for ever.
  std::optional<IoHandler> handler;
  std::span<const std::uint8_t> batch;
  bool sealed = false;  // batch is in sending_
  std::size_t sent = 0;
  int error = 0;
  // The write keys, moved here for the hand-off and back after it, and the hand-off's own buffer
  // that records are sealed into: the session's own thread cannot reach them meanwhile.
  std::unique_ptr<RecordKeys> keys;
  Bytes sending;
  // A descriptor of the helper's own for the socket, while this hand-off waits for room. It goes
  // with the hand-off, as it belongs to the helper's io_context, which the session may outlive.
  std::optional<asio::posix::stream_descriptor> room;
};

template <class Next>
struct TlsSession<Next>::BatchRun {
  std::shared_ptr<TlsSession> self;
  std::unique_ptr<Batches> b;
};

template <class Next>
void TlsSession<Next>::asyncWriteBatches(std::span<const std::uint8_t> first,
                                         const BatchSource& next, IoHandler handler) {
  const ConstBuffers whole(asio::buffer(first.data(), first.size()));
  if (!helper_ || !out_ || first.size() < offloadAt_ || first.size() > kMaxWrite || writing_ ||
      TransportSocket(next_) < 0 || closeSent_ || closed_ || keyUpdateDue_ ||
      out_->records() + kBatchRecords >= rekeyAfter_)
    return asyncWriteSome(whole, std::move(handler));
  writing_ = true;
  offloading_ = true;
  stopBatches_ = false;
  // batches_ is gone only where a helper stopped with a hand-off out.
  BatchRun run{this->shared_from_this(),
               batches_ ? std::move(batches_) : std::make_unique<Batches>()};
  auto& b = *run.b;
  // A close meanwhile only shuts the socket down (CloseTransport): the descriptor stays ours
  // until the session is gone, and the helper holds the session.
  b.fd = TransportSocket(next_);
  b.next = &next;
  b.handler.emplace(std::move(handler));
  b.batch = first;
  b.sealed = false;
  b.sent = 0;
  b.error = 0;
  b.keys = std::move(out_);
  asio::post(helper_, [run = std::move(run)]() mutable { sendBatches(std::move(run)); });
}

template <class Next>
void TlsSession<Next>::sendBatches(BatchRun run) {
  auto& s = *run.self;
  auto& b = *run.b;
  while (b.error == 0) {
    if (!b.sealed) {
      b.sending.clear();
      if (!s.sealRecords(*b.keys, ConstBuffers(asio::buffer(b.batch.data(), b.batch.size())),
                         b.batch.size(), false, b.sending))
        break;
      b.sealed = true;
      b.sent = 0;
    }
    while (b.sent < b.sending.size()) {
      const ssize_t k = ::send(b.fd, b.sending.data() + b.sent, b.sending.size() - b.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        b.sent += static_cast<std::size_t>(k);
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !s.closed_) {
        // The helper waits for room itself, so the batches go on from here instead of going
        // back to the writer's thread.
        return waitForRoom(std::move(run));
      } else {
        b.error = k < 0 ? errno : EPIPE;
        break;
      }
    }
    if (b.error != 0 || s.closed_ || s.stopBatches_ ||
        b.keys->records() + kBatchRecords >= s.rekeyAfter_)
      break;
    b.batch = (*b.next)();  // this batch is out
    b.sealed = false;
    if (b.batch.empty()) break;
    // The helper's own work gets its turn between batches.
    auto helper = s.helper_;
    return asio::post(helper, [run = std::move(run)]() mutable { sendBatches(std::move(run)); });
  }
  b.room.reset();
  // Back on the session's shard, where its writer runs.
  auto back = s.executor();
  asio::post(back, [run = std::move(run)]() mutable {
    auto& s = *run.self;
    auto& b = *run.b;
    // A shutdown asked for meanwhile follows once this write's records are out. (Built, not
    // assigned: this Boost's move assignment of a handler wraps it in itself.)
    IoHandler handler = [&]() -> IoHandler {
      if (!s.deferredShutdown_) return IoHandler(std::move(*b.handler));
      IoHandler shutdown(std::move(*s.deferredShutdown_));
      s.deferredShutdown_.reset();
      return IoHandler([self = run.self, inner = IoHandler(std::move(*b.handler)),
                        shutdown = std::move(shutdown)](ErrorCode ec, std::size_t n) mutable {
        std::move(inner)(ec, n);
        self->asyncShutdown(std::move(shutdown));
      });
    }();
    b.handler.reset();
    const bool sealed = b.sealed;
    const std::size_t total = b.batch.size();
    const int error = b.error;
    s.out_ = std::move(b.keys);
    // What the helper sealed but could not send goes on from here (rare: it waits for room
    // itself); its buffer stays with the hand-off, grown to a batch's size once.
    s.sending_.clear();
    if (sealed && b.sent < b.sending.size()) {
      const std::size_t rest = b.sending.size() - b.sent;
      std::memcpy(s.sending_.extend(rest), b.sending.data() + b.sent, rest);
    }
    const std::size_t sent = 0;
    s.batches_ = std::move(run.b);
    s.offloaded(sealed, sent, error, total, std::move(handler));
  });
}

template <class Next>
void TlsSession<Next>::waitForRoom(BatchRun run) {
  auto& b = *run.b;
  if (!b.room) {
    if (const int error = OpenRoom(b.room, b.fd, run.self->helper_)) {
      b.error = error;
      return sendBatches(std::move(run));  // reports the error
    }
  }
  b.room->async_wait(asio::posix::stream_descriptor::wait_write,
                     [run = std::move(run)](ErrorCode ec) mutable {
                       if (ec) run.b->error = ec.value();
                       sendBatches(std::move(run));
                     });
}

template <class Next>
void TlsSession<Next>::offloaded(bool sealed, std::size_t sent, int error, std::size_t total,
                                 IoHandler handler) {
  offloading_ = false;
  const std::uint8_t alert = std::exchange(deferredAlert_, 0);
  if (!sealed && total > 0) {
    // A record that cannot be sealed ends the stream: nothing goes out under a spent key.
    closeSent_ = true;
    writing_ = false;
    sending_.clear();
    return std::move(handler)(ErrorCode(asio::ssl::error::unspecified_system_error), 0);
  }
  if (!sealed) {  // `next` took the last batch: nothing is left to send
    sending_.clear();
    sent = 0;
  }
  if (alert != 0) sealAlert(alert);  // it follows this write's records
  WriteStep step{this->shared_from_this(), total, std::move(handler)};
  if (error != 0) return step(ErrorCode(error, asio::error::get_system_category()), 0);
  if (sent == sending_.size()) return step({}, 0);
  auto slot = asio::get_associated_cancellation_slot(step.handler);
  auto ex = HandlerExecutor(step.handler, executor());
  auto self = step.self;
  TransportWrite(self, next_, asio::buffer(sending_.data() + sent, sending_.size() - sent),
                 bindLike(slot, std::move(ex), std::move(step)));
}

template class TlsSession<asio::ip::tcp::socket>;
template class TlsSession<Stream>;

}  // namespace quelt::platform::net
