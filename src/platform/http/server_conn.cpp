#include "platform/http/server_conn.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <vector>

#include "platform/http/buffered_read.h"
#include "platform/http/conn_state.h"
#include "platform/http/conn_writer.h"
#include "platform/http/server.h"
#include "platform/tuple_token.h"

namespace quelt::platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

constexpr auto kPostHandlerReadTime = std::chrono::seconds(5);
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);

using detail::ConnState;
using detail::ConnWriter;
using detail::isParseError;
using detail::kMaxPostHandlerRead;
using detail::Parser;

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
