#include "platform/http/server_conn.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <span>
#include <vector>

#include "platform/http/buffered_read.h"
#include "platform/http/http_time.h"
#include "platform/http/server.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/tuple_token.h"

namespace quelt::platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

// A reply whose whole body fits here goes out with a Content-Length instead of chunked.
constexpr std::size_t kBufferBeforeChunking = 4096;
// Unread request body the server still drains after the handler to keep the connection.
constexpr std::size_t kMaxPostHandlerRead = 256 * 1024;
constexpr auto kPostHandlerReadTime = std::chrono::seconds(5);
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);

using Parser = beast::http::request_parser<beast::http::buffer_body>;

// The Date of an answer: it changes once a second, so each thread formats it once a second.
const std::string& dateNow() {
  thread_local SysSeconds at{};
  thread_local std::string text;
  const SysSeconds now = NowSeconds();
  if (text.empty() || now != at) {
    at = now;
    text = FormatHttpTime(now);
  }
  return text;
}

bool isParseError(const boost::system::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(beast::http::error::bad_method).category())
    return false;
  return ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

struct ConnState {
  ConnState(net::Stream s, const asio::any_io_executor& ex) : stream(std::move(s)), gate(ex) {
    gate.expires_at(asio::steady_timer::time_point::max());
  }

  net::Stream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::uint64_t generation = 0;  // one per request; a body of an older request reads nothing
  bool expectContinue = false;
  bool continueSent = false;
  bool headStarted = false;
  bool broken = false;
  bool badBody = false;  // the request body is malformed: answer, then close
  bool writing = false;
  asio::steady_timer gate;  // wakes writers waiting for `writing` to clear
  // The limits of the wait for a request and of its head's arrival, made on first use.
  std::optional<net::Deadline> idleLimit;
  std::optional<net::Deadline> headLimit;
  // The rest of a body of known length, once nothing of it is buffered, is read from the stream
  // straight into the reader's buffer (the parser would copy every byte once more): the bytes of
  // it still to come. The parser is not told of them.
  boost::optional<std::uint64_t> directLeft;

  bool bodyDone() const { return directLeft ? *directLeft == 0 : parser->is_done(); }
  boost::optional<std::uint64_t> bodyLeft() const {
    return directLeft ? directLeft : parser->content_length_remaining();
  }

  // The body reader (100 Continue) and the response writer may run in parallel tasks of one
  // request; their writes take turns here.
  asio::awaitable<Result<void>> writeAll(std::span<const asio::const_buffer> buffers) {
    while (writing) co_await gate.async_wait(tuple);
    if (broken) co_return Error("http: connection broken");
    writing = true;
    // One write_some for the whole answer piece: into a flow that is one batch of frames (and
    // one send on the data connection) instead of one per 64 KiB.
    auto [ec, n] = co_await asio::async_write(stream, buffers, net::TransferAllAtOnce(), tuple);
    writing = false;
    gate.cancel();
    if (ec) {
      broken = true;
      co_return Error::context("http: write", Error(ec));
    }
    co_return ok();
  }
  asio::awaitable<Result<void>> writeAll(asio::const_buffer one) {
    co_return co_await writeAll(std::span<const asio::const_buffer>(&one, 1));
  }

  asio::awaitable<Result<std::size_t>> readBody(asio::mutable_buffer out) {
    auto& p = *parser;
    if (!directLeft) {
      if (auto left = UnbufferedBodyLeft(p, buffer)) directLeft = *left;
    }
    if (directLeft) co_return co_await readDirect(out);
    for (;;) {
      if (p.is_done()) co_return std::size_t{0};
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      p.get().body().more = true;
      // A body of known length asks for no more than is left of it.
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size(), p.content_length_remaining().value_or(out.size())));
      auto ec = co_await ReadSome(stream, buffer, p, want);
      std::size_t got = out.size() - p.get().body().size;
      p.get().body().data = nullptr;
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        (isParseError(ec) ? badBody : broken) = true;
        co_return Error::context("http: request body", Error(ec));
      }
      if (got > 0 || p.is_done()) co_return got;
    }
  }

  // Never past the body's end: the bytes behind it are the next request's.
  asio::awaitable<Result<std::size_t>> readDirect(asio::mutable_buffer out) {
    if (*directLeft == 0) co_return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *directLeft));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(out.data(), want), tuple);
    *directLeft -= n;
    if (n > 0) co_return n;  // an error shows again on the next read
    broken = true;
    co_return Error::context("http: request body", Error(BodyCutShort(ec)));
  }
};

class ConnBody final : public Body {
 public:
  ConnBody(std::shared_ptr<ConnState> st) : st_(std::move(st)), generation_(st_->generation) {}

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer out) override {
    if (generation_ != st_->generation) co_return Error("http: invalid Read on closed Body");
    if (out.size() == 0 || st_->bodyDone()) co_return std::size_t{0};
    if (st_->expectContinue && !st_->continueSent && !st_->headStarted) {
      st_->continueSent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto sent = co_await st_->writeAll(asio::buffer(kContinue));
      if (!sent) co_return sent.error();
    }
    co_return co_await st_->readBody(out);
  }

 private:
  std::shared_ptr<ConnState> st_;
  std::uint64_t generation_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<ConnState> st, Request& req)
      : st_(std::move(st)), req_(req), isHead_(req.method == "HEAD") {}

  Fields& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer data) override {
    if (hijacked_) co_return Error("http: connection has been hijacked");
    if (aborted_) co_return Error("http: response aborted");
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowedForStatus(status_))
      co_return Error("http: request method or response status code does not allow body");
    if (data.size() == 0) co_return std::size_t{0};
    written_ += static_cast<std::int64_t>(data.size());
    if (!headSent_) {
      if (buffered_.size() + data.size() <= kBufferBeforeChunking) {
        buffered_.append(static_cast<const char*>(data.data()), data.size());
        co_return data.size();
      }
      sendHead(false, buffered_.empty()
                          ? std::string_view(static_cast<const char*>(data.data()), data.size())
                          : std::string_view(buffered_));
    }
    if (declared_ >= 0 && written_ > declared_)
      co_return Error("http: wrote more than the declared Content-Length");
    auto sent = co_await sendBody(data);
    if (!sent) co_return sent.error();
    co_return data.size();
  }

  asio::awaitable<Result<void>> Flush() override {
    if (hijacked_ || aborted_) co_return ok();
    if (status_ == 0) WriteHeader(200);
    if (headSent_ && head_.empty()) co_return ok();
    if (!headSent_) sendHead(false, buffered_);
    co_return co_await sendBody(asio::const_buffer());
  }

  Result<Hijacked> Hijack() override {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (headSent_) return Error("http: hijack after the response started");
    hijacked_ = true;
    auto data = st_->buffer.data();
    Hijacked out{st_->stream, std::string(static_cast<const char*>(data.data()), data.size())};
    st_->buffer.consume(st_->buffer.size());
    return out;
  }

  void Abort() override {
    aborted_ = true;
    st_->broken = true;
    st_->stream.close();
  }

  bool hijacked() const { return hijacked_; }
  bool aborted() const { return aborted_; }

  // Completes the response after the handler; true when the connection may serve another one.
  asio::awaitable<bool> finish() {
    if (hijacked_ || aborted_ || st_->broken) co_return false;
    if (status_ == 0) WriteHeader(200);
    if (!headSent_) sendHead(true, buffered_);
    if ((!head_.empty() || !buffered_.empty()) && !co_await sendBody(asio::const_buffer()))
      co_return false;
    if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (!co_await st_->writeAll(asio::buffer(kLast))) co_return false;
    }
    // A body shorter than announced leaves the client waiting for bytes that never come.
    if (declared_ >= 0 && written_ < declared_ && !isHead_ && BodyAllowedForStatus(status_))
      closeAfter_ = true;
    co_return !closeAfter_ && !req_.close;
  }

 private:
  // `sniff` is the start of the body, for a Content-Type the handler left unset.
  void sendHead(bool handlerDone, std::string_view sniff) {
    headSent_ = true;
    st_->headStarted = true;
    bool bodyAllowed = BodyAllowedForStatus(status_);
    bool http11 = req_.protoMajor == 1 && req_.protoMinor >= 1;
    header_.erase(beast::http::field::transfer_encoding);
    if (!bodyAllowed && status_ != 304) header_.erase(beast::http::field::content_length);
    auto cl = header_[beast::http::field::content_length];
    if (!cl.empty()) {
      std::int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec != std::errc() || ptr != cl.data() + cl.size() || v < 0) {
        header_.erase(beast::http::field::content_length);
      } else {
        declared_ = v;
      }
    }
    if (declared_ < 0 && bodyAllowed) {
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
    if (req_.close || closeAfter_) {
      header_.set(beast::http::field::connection, "close");
    } else if (!http11) {
      header_.set(beast::http::field::connection, "keep-alive");
    }
    // Room for the whole head at once: appended line by line it would grow two or three times.
    std::size_t size = 64;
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

  // Sends the pending head, the buffered bytes and `data` in one write.
  asio::awaitable<Result<void>> sendBody(asio::const_buffer data) {
    bool withBody = !isHead_ && BodyAllowedForStatus(status_);
    std::string pending;
    pending.swap(buffered_);
    std::string head;
    head.swap(head_);
    std::array<asio::const_buffer, 5> out;
    std::size_t count = 0;
    if (!head.empty()) out[count++] = asio::buffer(head);
    std::size_t bodySize = withBody ? pending.size() + data.size() : 0;
    std::array<char, 24> sizeLine;
    if (bodySize > 0) {
      if (chunked_) {
        auto [end, ec] = std::to_chars(sizeLine.data(), sizeLine.data() + 16, bodySize, 16);
        *end++ = '\r';
        *end++ = '\n';
        out[count++] =
            asio::buffer(sizeLine.data(), static_cast<std::size_t>(end - sizeLine.data()));
      }
      if (!pending.empty()) out[count++] = asio::buffer(pending);
      if (data.size() > 0) out[count++] = data;
      if (chunked_) out[count++] = asio::buffer("\r\n", 2);
    }
    if (count == 0) co_return ok();
    co_return co_await st_->writeAll(std::span<const asio::const_buffer>(out.data(), count));
  }

  std::shared_ptr<ConnState> st_;
  Request& req_;
  bool isHead_;
  Fields header_;
  int status_ = 0;
  bool headSent_ = false;
  std::string head_;
  std::string buffered_;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
};

asio::awaitable<void> refuse(ConnState& st, std::string_view publicErr) {
  std::string out = "HTTP/1.1 ";
  out += publicErr;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += publicErr;
  co_await st.writeAll(asio::buffer(out));
}

// A request body is framed by a final chunked coding or not at all (RFC 9112 §6.3); codings
// before it are not understood here. An error is the public part of the refusal.
std::optional<std::string> checkTransferEncoding(const Fields& header) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (auto [it, end] = header.equal_range(beast::http::field::transfer_encoding); it != end;
       ++it) {
    present = true;
    ForEachListElement(it->value(), [&](std::string_view coding) { codings.push_back(coding); });
  }
  if (!present) return std::nullopt;
  if (codings.empty() || !EqualFold(codings.back(), "chunked"))
    return "400 Bad Request: invalid Transfer-Encoding";
  if (codings.size() > 1) return "501 Not Implemented: unsupported Transfer-Encoding";
  return std::nullopt;
}

// Builds the request from a parsed head; an error text is the public part of a 400 answer.
std::optional<std::string> buildRequest(Request& req, Parser& p) {
  auto& msg = p.get();
  Fields& fields = msg;
  req.method = std::string(msg.method_string());
  req.protoMajor = static_cast<int>(msg.version() / 10);
  req.protoMinor = static_cast<int>(msg.version() % 10);
  req.proto = "HTTP/" + std::to_string(req.protoMajor) + "." + std::to_string(req.protoMinor);
  std::size_t hosts = 0;
  for (const auto& f : fields) {
    if (f.value().find('\0') != std::string_view::npos || !ValidHeaderName(f.name_string()))
      return "400 Bad Request: invalid header";
    if (f.name() == beast::http::field::host) ++hosts;
  }
  if (hosts > 1) return "400 Bad Request: too many Host headers";
  if (auto bad = checkTransferEncoding(fields)) return bad;
  if (hosts == 0 && req.protoMinor >= 1) return "400 Bad Request: missing required Host header";
  req.host = std::string(fields[beast::http::field::host]);
  fields.erase(beast::http::field::host);
  if (!ParseRequestTarget(req, msg.target())) return "400 Bad Request";
  // The asterisk form names the server itself, which only OPTIONS may ask about.
  if (req.target == "*" && req.method != "OPTIONS") return "400 Bad Request";
  if (!ValidHost(req.host)) return "400 Bad Request: malformed Host header";
  if (p.chunked())
    req.contentLength = -1;
  else if (auto len = p.content_length())
    req.contentLength = static_cast<std::int64_t>(*len);
  else
    req.contentLength = 0;
  bool keepAlive = req.protoMinor >= 1 ? !HeaderContainsToken(fields, "Connection", "close")
                                       : HeaderContainsToken(fields, "Connection", "keep-alive");
  req.close = !keepAlive;
  // The parser is done with the head: its table becomes the request's, without a copy.
  req.header = std::move(fields);
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> RunConnection(Server& server, net::Stream stream, std::optional<TlsState> tls,
                                    std::shared_ptr<void> connValue) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ConnState>(stream, ex);
  const auto& opts = server.options();
  auto closer = [stream] { stream.close(); };
  for (bool first = true;; first = false) {
    ++st->generation;
    st->parser.emplace();
    st->directLeft.reset();
    Parser& p = *st->parser;
    p.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    p.body_limit(boost::none);  // bodies are streamed, never held whole
    st->expectContinue = st->continueSent = st->headStarted = false;

    if (!first && st->buffer.size() == 0) {
      const bool limited = opts.idleTimeout.count() > 0;
      if (limited) {
        if (!st->idleLimit) st->idleLimit.emplace(ex, closer);
        st->idleLimit->arm(opts.idleTimeout);
      }
      auto [ec, n] = co_await stream.async_read_some(st->buffer.prepare(4096), tuple);
      st->buffer.commit(n);
      if (ec || (limited && !st->idleLimit->disarm())) break;
    }
    // A head that came whole with the bytes already read needs no time limit.
    boost::system::error_code ec = ParseBuffered(st->buffer, p);
    if (!ec && !p.is_header_done()) {
      const bool limited = opts.readHeaderTimeout.count() > 0;
      if (limited) {
        if (!st->headLimit) st->headLimit.emplace(ex, closer);
        st->headLimit->arm(opts.readHeaderTimeout);
      }
      ec = co_await ReadHeader(stream, st->buffer, p);
      if (limited && !st->headLimit->disarm()) break;
    }
    if (ec == beast::http::error::header_limit) {
      co_await refuse(*st, "431 Request Header Fields Too Large");
      break;
    }
    if (ec) {
      if (isParseError(ec)) co_await refuse(*st, "400 Bad Request");
      break;
    }

    Request req;
    if (p.get().version() / 10 != 1) {
      co_await refuse(*st, "505 HTTP Version Not Supported: unsupported protocol version");
      break;
    }
    if (auto bad = buildRequest(req, p)) {
      co_await refuse(*st, *bad);
      break;
    }
    req.remoteAddr = stream.remoteAddress();
    req.tls = tls;
    req.connValue = connValue;
    auto expect = req.header[beast::http::field::expect];
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue") || req.protoMinor < 1) {
        co_await refuse(*st, "417 Expectation Failed");
        break;
      }
      st->expectContinue = req.contentLength != 0;
    }
    req.body = std::make_shared<ConnBody>(st);

    ConnWriter w(st, req);
    try {
      if (req.target == "*") {
        w.Header().set(beast::http::field::content_length, "0");
        w.WriteHeader(200);
      } else {
        co_await server.handler().ServeHTTP(w, req);
      }
    } catch (const std::exception& e) {
      server.logError("http: panic serving " + req.remoteAddr + ": " + e.what());
      w.Abort();
    } catch (...) {
      server.logError("http: panic serving " + req.remoteAddr);
      w.Abort();
    }
    if (w.hijacked()) {
      ++st->generation;
      req.context->Cancel();
      co_return;  // the connection belongs to the hijacker now
    }
    bool keep = co_await w.finish() && !st->badBody;
    if (keep && !st->bodyDone()) {
      if (st->expectContinue && !st->continueSent) {
        keep = false;  // the client still waits to be told to send the body
      } else if (auto left = st->bodyLeft(); left && *left > kMaxPostHandlerRead) {
        keep = false;  // too much to read just to keep the connection
      } else {
        // A client that announced a body but sends it slowly, or never, cannot hold the
        // connection: the rest must arrive in bounded time.
        net::Watchdog limit(ex, kPostHandlerReadTime, closer);
        std::size_t drained = 0;
        std::vector<char> scratch(16 * 1024);
        while (!st->bodyDone() && drained <= kMaxPostHandlerRead) {
          auto n = co_await st->readBody(asio::buffer(scratch));
          if (!n) break;
          drained += *n;
        }
        keep = limit.disarm() && st->bodyDone();
      }
    }
    ++st->generation;
    req.context->Cancel();
    if (!keep || st->broken || st->badBody) break;
  }
  // A TLS client is told the end is intended (close_notify), so it never suspects a truncated
  // answer; a peer that neither answers nor closes is not waited for long.
  if (stream.tlsHandle()) {
    net::Watchdog limit(ex, kCloseNotifyWait, closer);
    co_await stream.async_shutdown(tuple);
  }
  stream.close();
}

}  // namespace quelt::platform::http
