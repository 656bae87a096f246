/*
 * Writes one response on a server connection and delays the head until its framing must be
 * decided. Write holds small bodies back; once they outgrow the buffer, or on Flush or finish,
 * sendHead fixes the framing from what is known by then, and sendBody sends head, held bytes and
 * new data together through the shared ConnState. finish comes last and tells whether the
 * connection can serve another request. Hijack works only before the head is built, and after it
 * or Abort this writer sends nothing more.
 */
#include "platform/http/conn_writer.h"

#include <array>
#include <charconv>
#include <span>

#include "platform/http/headers.h"
#include "platform/http/http_time.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"

namespace quelt::platform::http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

// A reply whose whole body fits here goes out with a Content-Length instead of chunked.
constexpr std::size_t kBufferBeforeChunking = 4096;

// The Date of an answer: it changes once a second, so each thread formats it once a second.
const std::string& dateNow() {
  // Each thread has its own copy, so no lock is needed. The returned reference changes when the
  // same thread calls again in a later second.
  thread_local SysSeconds at{};
  thread_local std::string text;
  const SysSeconds now = NowSeconds();
  if (text.empty() || now != at) {
    at = now;
    text = FormatHttpTime(now);
  }
  return text;
}

}  // namespace

asio::awaitable<Result<std::size_t>> ConnWriter::Write(asio::const_buffer data) {
  if (hijacked_) co_return Error("http: connection has been hijacked");
  if (aborted_) co_return Error("http: response aborted");
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_))
    co_return Error("http: request method or response status code does not allow body");
  if (data.size() == 0) co_return std::size_t{0};
  // Counts bytes for HEAD as well, though they are never sent: sendHead can then announce the
  // length that a GET would have.
  written_ += static_cast<std::int64_t>(data.size());
  if (!headSent_) {
    // With 4000 bytes held, 96 more still fit; 97 would make 4097 and send the head.
    if (buffered_.size() + data.size() <= kBufferBeforeChunking) {
      buffered_.append(static_cast<const char*>(data.data()), data.size());
      co_return data.size();
    }
    sendHead(false, buffered_.empty()
                        ? std::string_view(static_cast<const char*>(data.data()), data.size())
                        : std::string_view(buffered_));
  }
  // A piece that crosses the limit is refused whole: after 8 of 10 declared bytes have been
  // flushed, a piece of 5 is not cut to 2.
  if (declared_ >= 0 && written_ > declared_)
    co_return Error("http: wrote more than the declared Content-Length");
  auto sent = co_await sendBody(data);
  if (!sent) co_return sent.error();
  co_return data.size();
}

asio::awaitable<Result<void>> ConnWriter::Flush() {
  if (hijacked_ || aborted_) co_return ok();
  if (status_ == 0) WriteHeader(200);
  // Write holds nothing back once the head is built, so with the head gone there is nothing to
  // flush.
  if (headSent_ && head_.empty()) co_return ok();
  if (!headSent_) sendHead(false, buffered_);
  co_return co_await sendBody(asio::const_buffer());
}

Result<Hijacked> ConnWriter::Hijack() {
  if (hijacked_) return Error("http: connection has been hijacked");
  if (headSent_) return Error("http: hijack after the response started");
  hijacked_ = true;
  // Bytes the client sent early may already sit in the read buffer; they go along with the stream
  // and are then consumed, so they are not read twice.
  auto data = st_->buffer.data();
  Hijacked out{st_->stream, std::string(static_cast<const char*>(data.data()), data.size())};
  st_->buffer.consume(st_->buffer.size());
  return out;
}

void ConnWriter::Abort() {
  aborted_ = true;
  // Makes later writes through ConnState fail too, including those of the body reader.
  st_->broken = true;
  st_->stream.close();
}

asio::awaitable<bool> ConnWriter::finish() {
  if (hijacked_ || aborted_ || st_->broken) co_return false;
  if (status_ == 0) WriteHeader(200);
  // The handler is done and the whole body is still held, so its exact length can be announced.
  if (!headSent_) sendHead(true, buffered_);
  // Also sends a head that was built but not yet written, as when Write refused its data.
  if ((!head_.empty() || !buffered_.empty()) && !co_await sendBody(asio::const_buffer()))
    co_return false;
  // Never set for HEAD or for a status without body, so no terminator goes out where no chunks
  // may.
  if (chunked_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (!co_await st_->writeAll(asio::buffer(kLast))) co_return false;
  }
  // A body shorter than announced leaves the client waiting for bytes that never come.
  if (declared_ >= 0 && written_ < declared_ && !isHead_ && BodyAllowedForStatus(status_))
    closeAfter_ = true;
  co_return !closeAfter_ && !req_.close;
}

void ConnWriter::sendHead(bool handlerDone, std::string_view sniff) {
  headSent_ = true;
  st_->headStarted = true;
  bool bodyAllowed = BodyAllowedForStatus(status_);
  bool http11 = req_.protoMajor == 1 && req_.protoMinor >= 1;
  header_.erase(beast::http::field::transfer_encoding);
  // A 304 may keep the length, which there describes the body that a full answer would have had.
  if (!bodyAllowed && status_ != 304) header_.erase(beast::http::field::content_length);
  auto cl = header_[beast::http::field::content_length];
  if (!cl.empty()) {
    std::int64_t v = -1;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a number: "12" counts, while "12x" and "-1" are dropped and the
    // framing is chosen as if no length had been given.
    if (ec != std::errc() || ptr != cl.data() + cl.size() || v < 0) {
      header_.erase(beast::http::field::content_length);
    } else {
      declared_ = v;
    }
  }
  if (declared_ < 0 && bodyAllowed) {
    // A HEAD handler that wrote 10 bytes announces 10; one that wrote none has not shown the real
    // length, so a 0 would mislead.
    if (handlerDone && (!isHead_ || written_ > 0)) {
      declared_ = written_;
      header_.set(beast::http::field::content_length, std::to_string(written_));
    } else if (isHead_) {
      // the length of an answer to HEAD stays unannounced
    } else if (http11) {
      chunked_ = true;
      header_.set(beast::http::field::transfer_encoding, "chunked");
    } else {
      closeAfter_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
    }
  }
  if (bodyAllowed && header_.find(beast::http::field::content_type) == header_.end() &&
      !sniff.empty())
    header_.set(beast::http::field::content_type, DetectContentType(sniff));
  if (header_.find(beast::http::field::date) == header_.end())
    header_.set(beast::http::field::date, dateNow());
  if (HeaderContainsToken(header_, "Connection", "close") || st_->badBody) closeAfter_ = true;
  // The client still waits for the go-ahead to send its body: this connection cannot be reused.
  if (st_->expectContinue && !st_->continueSent && !st_->bodyDone()) closeAfter_ = true;
  // A body too big to drain after the handler ends the connection: say so now.
  if (auto left = st_->bodyLeft(); !st_->bodyDone() && left && *left > kMaxPostHandlerRead)
    closeAfter_ = true;
  // The reasons to close are gathered above because the head must state them. HTTP/1.1 stays open
  // unless told otherwise, while HTTP/1.0 needs keep-alive spelled out.
  if (req_.close || closeAfter_) {
    header_.set(beast::http::field::connection, "close");
  } else if (!http11) {
    header_.set(beast::http::field::connection, "keep-alive");
  }
  // Room for the whole head at once: appended line by line it would grow two or three times.
  std::size_t size = 64;
  // The 4 covers colon, blank and line end: "Content-Length: 10" takes 14 + 2 + 4 = 20 bytes.
  for (const auto& f : header_) size += f.name_string().size() + f.value().size() + 4;
  head_.reserve(size);
  head_ = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head_ += std::to_string(status_);
  head_ += ' ';
  head_ += StatusLineText(status_);
  head_ += "\r\n";
  AppendHeaderLines(head_, header_);
  head_ += "\r\n";
}

asio::awaitable<Result<void>> ConnWriter::sendBody(asio::const_buffer data) {
  bool withBody = !isHead_ && BodyAllowedForStatus(status_);
  std::string pending;
  // Swapped into locals, held bytes and head cannot be sent twice, and their memory stays put
  // while the write is suspended.
  pending.swap(buffered_);
  std::string head;
  head.swap(head_);
  std::array<asio::const_buffer, 5> out;
  std::size_t count = 0;
  if (!head.empty()) out[count++] = asio::buffer(head);
  // For HEAD this is 0, so the head goes out alone and the body bytes are dropped.
  std::size_t bodySize = withBody ? pending.size() + data.size() : 0;
  std::array<char, 24> sizeLine;
  // An empty piece must not become a chunk: a size of 0 would mark the end of the body.
  if (bodySize > 0) {
    if (chunked_) {
      auto [end, ec] = std::to_chars(sizeLine.data(), sizeLine.data() + 16, bodySize, 16);
      *end++ = '\r';
      *end++ = '\n';
      out[count++] = asio::buffer(sizeLine.data(), static_cast<std::size_t>(end - sizeLine.data()));
    }
    if (!pending.empty()) out[count++] = asio::buffer(pending);
    if (data.size() > 0) out[count++] = data;
    if (chunked_) out[count++] = asio::buffer("\r\n", 2);
  }
  if (count == 0) co_return ok();
  co_return co_await st_->writeAll(std::span<const asio::const_buffer>(out.data(), count));
}

}  // namespace quelt::platform::http::detail
