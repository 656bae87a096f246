#include "platform/http/reverse_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <span>
#include <vector>

#include "platform/http/buffered_read.h"
#include "platform/http/redirect.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_stream.h"
#include "platform/tuple_token.h"

namespace quelt::platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;
// An answer's body is read and passed on in pieces of up to this much: each piece ends in a short
// frame on a tunnel flow when the data connection sends faster than the upstream answers.
constexpr std::size_t kBodyPiece = 256 * 1024;
constexpr std::uint32_t kMaxResponseHead = 1 << 20;

using ResponseParser = beast::http::response_parser<beast::http::buffer_body>;

std::string singleJoiningSlash(const std::string& a, const std::string& b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

// The request's path and query for the upstream. A path with dot segments (escaped ones
// included: they are looked for in the decoded path) goes cleaned, so it can never climb above
// the upstream's own path prefix; any other goes as received.
std::string upstreamRequestURI(const Request& r) {
  bool dots = false;
  for (std::string_view rest = r.path; !dots;) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    dots = segment == "." || segment == "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!dots) return r.RequestURI();
  std::string clean = CleanPath("/" + r.path);
  if (r.path.back() == '/' && clean != "/") clean += '/';
  std::string uri = EscapePath(clean);
  if (!r.rawQuery.empty()) uri += "?" + r.rawQuery;
  return uri;
}

std::string upgradeType(const Fields& h) {
  if (!HeaderContainsToken(h, "Connection", "Upgrade")) return {};
  return std::string(h[beast::http::field::upgrade]);
}

// The hop-by-hop header names of a header table: the fixed ones and those its Connection
// fields list. Refers to the table's values, which must outlive it.
class HopByHop {
 public:
  explicit HopByHop(const Fields& header) {
    for (auto [it, end] = header.equal_range(beast::http::field::connection); it != end; ++it)
      ForEachListElement(it->value(), [this](std::string_view name) { named_.push_back(name); });
  }

  bool operator()(std::string_view name) const {
    static constexpr std::string_view kFixed[] = {"Connection",
                                                  "Proxy-Connection",
                                                  "Keep-Alive",
                                                  "Proxy-Authenticate",
                                                  "Proxy-Authorization",
                                                  "Te",
                                                  "Trailer",
                                                  "Transfer-Encoding",
                                                  "Upgrade"};
    for (std::string_view h : kFixed)
      if (EqualFold(name, h)) return true;
    for (std::string_view n : named_)
      if (EqualFold(name, n)) return true;
    return false;
  }

 private:
  boost::container::small_vector<std::string_view, 4> named_;
};

bool printableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < ' ' || c > '~') return false;
  return true;
}

// Copies one direction until it ends, then closes both sides so the other direction ends too.
asio::awaitable<void> pump(net::Stream from, net::Stream to) {
  // Not zero-filled: every request would clear the whole copy buffer.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBuffer), tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), n), tuple);
      if (wec) break;
    }
    if (ec) break;
  }
  from.close();
  to.close();
}

struct Exchange {
  net::Stream upstream;
  beast::flat_buffer& buffer;  // bytes of the upstream read past what was parsed
  bool bodySent = false;       // true from the start for a request without body
  std::optional<Error> sendError;
  // Body bytes taken from the client, kept (up to a bound) while the exchange may be tried again.
  std::string& sentBody;
  bool keepSent = false;
  bool sentBodyWhole = true;             // false once a byte was taken but not kept
  bool headTimedOut = false;             // the upstream's answer head did not come in time
  bool clientBodyFailed = false;         // the client's body could not be read (bad framing)
  net::Deadline* answerLimit = nullptr;  // closes the upstream when an answer head is late
};

// What an idempotent request may send again on a second connection.
constexpr std::size_t kMaxReplayBody = 64 * 1024;

asio::awaitable<Result<void>> writeBodyPiece(Exchange& ex, std::string_view piece, bool chunked) {
  std::array<asio::const_buffer, 3> out;
  std::size_t count = 0;
  std::array<char, 20> line{};
  if (chunked) {
    auto [end, err] = std::to_chars(line.data(), line.data() + 16, piece.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    out[count++] = asio::buffer(line.data(), std::size_t(end - line.data()));
  }
  if (!piece.empty()) out[count++] = asio::buffer(piece.data(), piece.size());
  if (chunked) out[count++] = asio::buffer("\r\n", 2);
  if (count == 0) co_return ok();
  // One system call for a whole piece where the socket takes it.
  auto [ec, written] = co_await asio::async_write(
      ex.upstream, std::span<const asio::const_buffer>(out.data(), count), net::TransferAllAtOnce(),
      tuple);
  if (ec) co_return Error::context("write request body", Error(ec));
  co_return ok();
}

// Sends the request body to the upstream, chunked when its length is unknown: first what an
// earlier try took from the client (`replay`), then the rest.
asio::awaitable<Result<void>> sendBody(Exchange& ex, Request& r, bool chunked, std::string replay) {
  if (!replay.empty()) {
    if (auto sent = co_await writeBodyPiece(ex, replay, chunked); !sent) {
      ex.sendError = sent.error();
      co_return ok();
    }
  }
  // A large body goes on in large pieces: each read takes what has come, up to a piece.
  const std::size_t size =
      r.contentLength > 0
          ? static_cast<std::size_t>(std::min<std::int64_t>(r.contentLength, kBodyPiece))
          : kCopyBuffer;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    auto n = co_await r.body->Read(asio::buffer(buf.get(), size));
    if (!n) {
      ex.sendError = n.error();
      ex.clientBodyFailed = true;
      ex.upstream.close();
      co_return ok();
    }
    std::string_view piece(buf.get(), *n);
    if (ex.keepSent && ex.sentBody.size() + piece.size() <= kMaxReplayBody)
      ex.sentBody.append(piece);
    else if (!piece.empty())
      ex.sentBodyWhole = false;
    if (auto sent = co_await writeBodyPiece(ex, piece, chunked); !sent) {
      ex.sendError = sent.error();
      co_return ok();
    }
    if (*n == 0) break;
  }
  ex.bodySent = true;
  co_return ok();
}

// Reads answer heads until one is final (1xx other than 101 are interim). `gotAny` tells whether
// any byte of an answer arrived.
asio::awaitable<Result<void>> readHead(Exchange& ex, std::optional<ResponseParser>& parser,
                                       bool isHead, net::Duration timeout, bool& gotAny) {
  net::Deadline* limit = timeout.count() > 0 ? ex.answerLimit : nullptr;
  for (;;) {
    if (limit) limit->arm(timeout);
    parser.emplace();
    parser->header_limit(kMaxResponseHead);
    parser->body_limit(boost::none);
    if (isHead) parser->skip(true);
    auto ec = co_await ReadHeader(ex.upstream, ex.buffer, *parser);
    gotAny = gotAny || parser->got_some() || ex.buffer.size() > 0;
    if (limit && !limit->disarm()) {
      gotAny = true;  // a slow upstream is not a dead connection: no second try
      ex.headTimedOut = true;
      co_return Error("timeout awaiting response headers",
                      std::make_error_code(std::errc::timed_out));
    }
    if (ec) co_return Error::context("read response", Error(ec));
    int status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return ok();
  }
}

asio::awaitable<void> proxyFail(ResponseWriter& w, const ReverseProxyOptions& options,
                                const Error& e, int status = 502) {
  if (options.errorLog) options.errorLog("http: proxy error: " + e.text());
  w.WriteHeader(status);
  co_return;
}

// Out of descriptors the upstream is not at fault: the request may come again later.
int dialFailure(const Error& e) {
  const auto code = e.code();
  return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system
             ? 503
             : 502;
}

enum class Outcome {
  Reusable,  // the answer was read whole and the connection may serve another request
  Spent,     // answered (or failed) with a connection that must not be used again
  Stale,     // no answer byte came: the connection was dead before the request
};

// What failed at the upstream's end of an exchange.
struct Failure {
  UpstreamFault fault;
  Error error;
};

std::error_code httpCode(beast::http::error e) {
  return beast::error_code(e);
}

// The fault of a connection that was up: an answer that is no HTTP is malformed; one that ends
// early, or a connection torn down, is a reset.
UpstreamFault exchangeFault(const Error& e) {
  static const std::error_category& http = httpCode(beast::http::error::end_of_stream).category();
  for (const Error* x = &e; x; x = x->cause()) {
    const auto code = x->code();
    if (!code) continue;
    if (code == std::errc::timed_out) return UpstreamFault::Timeout;
    if (code.category() == http && code != httpCode(beast::http::error::end_of_stream) &&
        code != httpCode(beast::http::error::partial_message))
      return UpstreamFault::Malformed;
  }
  return UpstreamFault::Reset;
}

UpstreamFault dialFault(const Error& e) {
  for (const Error* x = &e; x; x = x->cause()) {
    const auto code = x->code();
    if (code == std::errc::connection_refused) return UpstreamFault::Refused;
    if (code == std::errc::timed_out) return UpstreamFault::Timeout;
  }
  return UpstreamFault::Unreachable;
}

Failure exchangeFailure(Error e) {
  const auto fault = exchangeFault(e);
  return {fault, std::move(e)};
}

struct Relayed {
  Outcome outcome = Outcome::Spent;
  // The upstream's failure: reported, or for a stale connection, what to report when no
  // second try is made.
  std::optional<Failure> failure{};
};

// Passes the upstream's 101 to the client and joins the two connections, when the upstream
// switched to the protocol asked for.
asio::awaitable<Relayed> joinUpgrade(ResponseWriter& w, Exchange& ex,
                                     const ResponseParser::value_type& res,
                                     const ReverseProxyOptions& options,
                                     const std::string& reqUpType) {
  std::string resUpType = upgradeType(res);
  if (!EqualFold(resUpType, reqUpType)) {
    Error e("backend tried to switch protocol \"" + resUpType + "\" when \"" + reqUpType +
            "\" was requested");
    co_await proxyFail(w, options, e);
    co_return Relayed{Outcome::Spent, Failure{UpstreamFault::Malformed, std::move(e)}};
  }
  auto taken = w.Hijack();
  if (!taken) {
    co_await proxyFail(w, options, Error::context("hijack", taken.error()));
    co_return Relayed{};
  }
  net::Stream client = taken->stream;
  net::Stream upstream = ex.upstream;
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : res) AppendHeaderLine(answer, f.name_string(), f.value());
  answer += "\r\n";
  auto rest = ex.buffer.data();
  answer.append(static_cast<const char*>(rest.data()), rest.size());
  auto [cec, cn] = co_await asio::async_write(client, asio::buffer(answer), tuple);
  if (!cec && !taken->buffered.empty())
    std::tie(cec, cn) = co_await asio::async_write(upstream, asio::buffer(taken->buffered), tuple);
  if (cec) {
    client.close();
    co_return Relayed{};
  }
  co_await (pump(client, upstream) && pump(upstream, client));
  co_return Relayed{};
}

// Reads the answer and passes it to the client: a 101 joins the two connections.
asio::awaitable<Relayed> relayResponse(ResponseWriter& w, Request& r, Exchange& ex,
                                       const ReverseProxyOptions& options_,
                                       const std::string& reqUpType, bool mayRetry) {
  net::Stream upstream = ex.upstream;
  // A request body the upstream no longer reads must not hold the exchange open.
  struct StopSending {
    Exchange& ex;
    ~StopSending() {
      if (!ex.bodySent) ex.upstream.close();
    }
  } stopSending{ex};
  std::optional<ResponseParser> parser;
  bool gotAny = false;
  auto headRead =
      co_await readHead(ex, parser, r.method == "HEAD", options_.responseHeaderTimeout, gotAny);
  if (!headRead) {
    Error e = ex.sendError ? *ex.sendError : headRead.error();
    // A request whose own body is malformed is the client's fault, never worth a second try.
    if (ex.clientBodyFailed) {
      co_await proxyFail(w, options_, e, 400);
      co_return Relayed{};
    }
    if (mayRetry && !gotAny) co_return Relayed{Outcome::Stale, exchangeFailure(std::move(e))};
    co_await proxyFail(w, options_, e, ex.headTimedOut ? 504 : 502);
    co_return Relayed{Outcome::Spent, exchangeFailure(std::move(e))};
  }

  auto& res = parser->get();
  int status = res.result_int();
  if (status == 101) co_return co_await joinUpgrade(w, ex, res, options_, reqUpType);

  RemoveHopByHopHeaders(res);
  Fields& out = w.Header();
  if (out.begin() == out.end()) {
    // Nothing set yet: the answer's table becomes the writer's, without a copy of each field.
    // The parser reads the rest of the answer by its own state, not by these fields.
    out = std::move(static_cast<Fields&>(res));
  } else {
    for (const auto& f : res) out.insert(f.name_string(), f.value());
  }
  w.WriteHeader(status);

  // Every piece goes to the client as soon as it arrives. A body of known length shorter than
  // a piece gets a buffer of its size.
  const std::size_t chunkSize =
      std::min<std::uint64_t>(kBodyPiece, parser->content_length_remaining().value_or(kBodyPiece));
  auto chunk = parser->is_done() ? nullptr : std::make_unique_for_overwrite<char[]>(chunkSize + 1);
  // What is left of a body of known length once nothing more is buffered: it is read straight
  // into the piece, since the parser would copy every byte once more.
  std::uint64_t directLeft = 0;
  while (!parser->is_done()) {
    res.body().data = chunk.get();
    res.body().size = chunkSize;
    // Body bytes that came with the head need no read.
    auto ec = ParseBuffered(ex.buffer, *parser);
    if (!ec && res.body().size == chunkSize && !parser->is_done()) {
      if (auto left = UnbufferedBodyLeft(*parser, ex.buffer)) {
        res.body().data = nullptr;
        directLeft = *left;
        break;
      }
      ec = co_await ReadSome(upstream, ex.buffer, *parser, chunkSize);
    }
    std::size_t got = chunkSize - res.body().size;
    res.body().data = nullptr;
    if (ec == beast::http::error::need_buffer) ec = {};
    if (got > 0) {
      if (!co_await w.Write(asio::buffer(chunk.get(), got)) || !co_await w.Flush())
        co_return Relayed{};
    }
    if (ec) {
      Error e = Error::context("read response body", Error(ec));
      if (options_.errorLog) options_.errorLog("http: proxy error: " + e.text());
      w.Abort();  // the client must not take a cut body for a whole one
      co_return Relayed{Outcome::Spent, exchangeFailure(std::move(e))};
    }
  }
  while (directLeft > 0) {
    // The last read has room for one byte more: bytes behind the answer must be seen, as they
    // end the connection's use.
    auto [ec, got] = co_await upstream.async_read_some(
        asio::buffer(chunk.get(), std::min<std::uint64_t>(chunkSize + 1, directLeft + 1)), tuple);
    if (got > directLeft) {
      ex.buffer.commit(asio::buffer_copy(ex.buffer.prepare(got - directLeft),
                                         asio::buffer(chunk.get() + directLeft, got - directLeft)));
      got = directLeft;
    }
    directLeft -= got;
    if (got > 0 && (!co_await w.Write(asio::buffer(chunk.get(), got)) || !co_await w.Flush()))
      co_return Relayed{};
    if (ec && directLeft > 0) {
      Error e = Error::context("read response body", Error(BodyCutShort(ec)));
      if (options_.errorLog) options_.errorLog("http: proxy error: " + e.text());
      w.Abort();  // the client must not take a cut body for a whole one
      co_return Relayed{Outcome::Spent, exchangeFailure(std::move(e))};
    }
  }
  // An idle kept connection holds no room of a large body's reads.
  if (ex.buffer.size() == 0 && ex.buffer.capacity() > kCopyBuffer) ex.buffer.shrink_to_fit();
  // Bytes behind the answer, or a close asked by the upstream, end the connection's use.
  if (parser->keep_alive() && ex.buffer.size() == 0) co_return Relayed{Outcome::Reusable};
  co_return Relayed{};
}

// The request line and the header block that go upstream: the client's fields without the
// hop-by-hop ones and without those the proxy sets itself, then those (Te: trailers when asked
// for, the upgrade, X-Forwarded-For with the client's IP appended, the body's framing).
std::string upstreamHead(const Request& r, const ReverseProxy::Target& target,
                         const std::string& reqUpType) {
  const HopByHop hop(r.header);
  std::optional<std::string> forwardedFor;
  if (auto hp = net::SplitHostPort(r.remoteAddr)) {
    std::string forwarded;
    if (!hop("X-Forwarded-For")) {
      for (auto [it, end] = r.header.equal_range("X-Forwarded-For"); it != end; ++it) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += it->value();
      }
    }
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += hp->first;
    forwardedFor = std::move(forwarded);
  }
  const bool chunked = r.contentLength < 0;
  const bool declareLength = !chunked && (r.contentLength > 0 || r.method == "POST" ||
                                          r.method == "PUT" || r.method == "PATCH");

  std::string reqPath = upstreamRequestURI(r);
  auto q = reqPath.find('?');
  std::string_view reqQuery =
      q == std::string::npos ? std::string_view() : std::string_view(reqPath).substr(q + 1);
  reqPath.resize(std::min(q, reqPath.size()));
  std::string path = target.path.empty() ? reqPath : singleJoiningSlash(target.path, reqPath);
  if (path.empty()) path = "/";

  std::string head;
  head.reserve(256);
  head += r.method;
  head += ' ';
  head += path;
  if (!target.query.empty() || !reqQuery.empty()) {
    head += '?';
    head += target.query;
    if (!target.query.empty() && !reqQuery.empty()) head += '&';
    head += reqQuery;
  }
  head += " HTTP/1.1\r\n";
  AppendHeaderLine(head, "Host",
                   r.host.empty() ? net::JoinHostPort(target.host, target.port) : r.host);
  for (const auto& f : r.header) {
    const auto name = f.name_string();
    if (hop(name) || (forwardedFor && EqualFold(name, "X-Forwarded-For")) ||
        (declareLength && f.name() == beast::http::field::content_length))
      continue;
    AppendHeaderLine(head, name, f.value());
  }
  if (HeaderContainsToken(r.header, "Te", "trailers")) AppendHeaderLine(head, "Te", "trailers");
  if (!reqUpType.empty()) {
    AppendHeaderLine(head, "Connection", "Upgrade");
    AppendHeaderLine(head, "Upgrade", reqUpType);
  }
  if (forwardedFor) AppendHeaderLine(head, "X-Forwarded-For", *forwardedFor);
  if (chunked)
    AppendHeaderLine(head, "Transfer-Encoding", "chunked");
  else if (declareLength)
    AppendHeaderLine(head, "Content-Length", std::to_string(r.contentLength));
  head += "\r\n";
  return head;
}

bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

}  // namespace

std::string_view UpstreamFaultText(UpstreamFault fault) {
  switch (fault) {
    case UpstreamFault::Refused:
      return "refused";
    case UpstreamFault::Unreachable:
      return "unreachable";
    case UpstreamFault::Reset:
      return "reset";
    case UpstreamFault::Timeout:
      return "time-out";
    case UpstreamFault::Malformed:
      return "malformed answer";
  }
  return "failed";
}

void RemoveHopByHopHeaders(Fields& header) {
  const HopByHop hop(header);
  // The Connection fields go last: the names they list are still being looked at.
  for (auto it = header.begin(); it != header.end();) {
    const bool drop = it->name() != beast::http::field::connection && hop(it->name_string());
    it = drop ? header.erase(it) : std::next(it);
  }
  header.erase(beast::http::field::connection);
}

ReverseProxy::ReverseProxy(Target target, ReverseProxyOptions options)
    : target_(std::move(target)), options_(std::move(options)) {
  if (target_.tls)
    tls_ = options_.insecureSkipVerify ? net::InsecureClientTlsContext({"http/1.1"})
                                       : net::ClientTlsContext({"http/1.1"});
  pool_ = std::make_shared<UpstreamPool>(
      target_.scheme + "://" + net::JoinHostPort(target_.host, target_.port), options_.maxIdleConns,
      options_.idleConnTimeout);
}

std::size_t ReverseProxy::IdleCount() const {
  return pool_->IdleCount();
}

void ReverseProxy::CloseIdleConnections() {
  pool_->CloseAll();
}

asio::awaitable<Result<std::unique_ptr<ClientConn>>> ReverseProxy::connect() {
  auto slot = net::TakeDescriptorSlot();
  if (!slot)
    co_return Error("dial tcp: too many open connections",
                    std::make_error_code(std::errc::too_many_files_open));
  auto dialed = co_await net::Dial(target_.host, target_.port, options_.dialTimeout);
  if (!dialed) co_return dialed.error();
  net::Stream upstream = *dialed;
  if (target_.tls) {
    auto secured =
        co_await net::TlsClient(upstream, tls_, target_.host, options_.tlsHandshakeTimeout);
    if (!secured) co_return secured.error();
    upstream = *secured;
  }
  auto conn = std::make_unique<ClientConn>();
  conn->stream = upstream;
  conn->slot = std::move(slot);
  co_return conn;
}

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::New(std::string_view text,
                                                        ReverseProxyOptions options) {
  auto url = ParseURL(text);
  if (!url) return url.error();
  auto ep = EndpointOf(*url);
  if (!ep) return ep.error();
  Target t;
  t.scheme = ep->scheme;
  t.host = ep->host;
  t.port = ep->port;
  t.tls = ep->tls;
  t.path = std::string(url->encoded_path());
  t.query = std::string(url->encoded_query());
  return std::make_shared<ReverseProxy>(std::move(t), std::move(options));
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  auto fail = [&](const Error& e) { return proxyFail(w, options_, e); };
  auto report = [&](const Failure& f) {
    // A client that left ends the exchange itself: that is no failure of the upstream.
    if (options_.onUpstreamFailure && !r.context->Done())
      options_.onUpstreamFailure(
          {f.fault, net::JoinHostPort(target_.host, target_.port), f.error.text()});
  };

  std::string reqUpType = upgradeType(r.header);
  if (!printableAscii(reqUpType)) {
    w.WriteHeader(400);
    co_return;
  }
  const bool chunked = r.contentLength < 0;
  const std::string head = upstreamHead(r, target_, reqUpType);

  auto executor = co_await asio::this_coro::executor;
  // A kept connection the upstream closed just as the request came fails before any answer
  // byte; an idempotent request then goes once more, on a new connection: another kept one may
  // be just as dead. A POST is never sent twice.
  const bool retryable = idempotent(r.method);
  std::string replay;  // the body bytes a failed first try took from the client
  for (int attempt = 0;; ++attempt) {
    // Held for the request: a proxy dropped meanwhile takes its pool, and what the request parks
    // in it, along once the request ends.
    auto pool = pool_;
    std::unique_ptr<ClientConn> conn = reqUpType.empty() && attempt == 0 ? pool->Take() : nullptr;
    const bool mayRetry = conn && retryable;
    if (!conn) {
      auto opened = co_await connect();
      if (!opened) {
        report({dialFault(opened.error()), opened.error()});
        co_return co_await proxyFail(w, options_, opened.error(), dialFailure(opened.error()));
      }
      conn = std::move(*opened);
    }
    net::Stream upstream = conn->stream;
    auto stop = r.context->OnDone([upstream] { upstream.close(); });
    // On every way out the connection is closed, unless it went back to the pool.
    struct Closer {
      std::unique_ptr<ClientConn>& conn;
      std::shared_ptr<Context> ctx;
      std::size_t id;
      ~Closer() {
        ctx->Forget(id);
        if (conn) conn->stream.close();
      }
    } closer{conn, r.context, stop};

    auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(head), tuple);
    if (wec) {
      if (mayRetry) continue;
      Error e = Error::context("write request", Error(wec));
      report(exchangeFailure(e));
      co_return co_await fail(e);
    }

    // The body goes up while the answer comes down.
    std::string sentBody;
    Exchange ex{upstream, conn->buffer, r.contentLength == 0, std::nullopt, sentBody, mayRetry};
    if (!conn->answerLimit) conn->answerLimit.emplace(executor, [upstream] { upstream.close(); });
    ex.answerLimit = &*conn->answerLimit;
    Relayed relayed;
    if (r.contentLength != 0) {
      auto both = co_await (sendBody(ex, r, chunked, std::move(replay)) &&
                            relayResponse(w, r, ex, options_, reqUpType, mayRetry));
      relayed = std::move(std::get<1>(both));
    } else {
      relayed = co_await relayResponse(w, r, ex, options_, reqUpType, mayRetry);
    }
    if (relayed.outcome == Outcome::Stale) {
      // Only a body still held whole can go again.
      if (ex.sentBodyWhole) {
        replay = std::move(sentBody);
        continue;
      }
      report(*relayed.failure);
      co_return co_await fail(relayed.failure->error);
    }
    if (relayed.failure) report(*relayed.failure);
    if (relayed.outcome == Outcome::Reusable && reqUpType.empty() && ex.bodySent && !ex.sendError &&
        !r.context->Done()) {
      r.context->Forget(stop);
      pool->Put(std::move(conn), executor);
    }
    co_return;
  }
}

}  // namespace quelt::platform::http
