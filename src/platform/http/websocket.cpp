/*
 * Serves a WebSocket that sends text and throws away what the peer sends. Accept checks the
 * upgrade request, takes the connection over from the HTTP server and lets Beast answer the
 * handshake; after that WriteText and DiscardUntilClosed work on the same Beast stream. One read
 * and one write may be pending together, but a second WriteText must wait for the first. Close
 * ends the connection directly, and the destructor calls it too.
 */
#include "platform/http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/prefixed_stream.h"

namespace quelt::platform::net {

// What Beast's WebSocket stream calls to end the connection beneath it.
void beast_close_socket(Stream& stream) {
  stream.close();
}

// Reports success at once, as closing the stream leaves nothing further to wait for.
void teardown(boost::beast::role_type, Stream& stream, boost::system::error_code& ec) {
  stream.close();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& stream, Handler&& handler) {
  // The handler is posted, not called here, because an asynchronous operation must not run its
  // handler inside the call that starts it.
  stream.close();
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(ErrorCode{}); });
}

}  // namespace quelt::platform::net

namespace quelt::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// The peer's messages are dropped, so none needs to be large.
constexpr std::size_t kReadLimit = 64 * 1024;
}  // namespace

struct WebSocket::Impl {
  // `stream` must stay declared before `ws`: members are initialised in that order, and `s` is
  // copied for the first before being moved into the second.
  explicit Impl(net::Stream s) : stream(s), ws(std::move(s)) {}
  net::Stream stream;
  websocket::stream<net::Stream> ws;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  Close();
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::Accept(ResponseWriter& w,
                                                                      Request& r) {
  beast::http::request<beast::http::empty_body> head;
  head.method_string(r.method);
  head.target(r.target);
  // Beast writes versions as two digits: HTTP/1.1 becomes 11.
  head.version(r.protoMajor * 10 + r.protoMinor);
  for (const auto& f : r.header) head.insert(f.name_string(), f.value());
  head.set(beast::http::field::host, r.host);
  // Checked before Hijack, while the response writer can still send the 400.
  if (!websocket::is_upgrade(head)) {
    w.WriteHeader(400);
    (void)co_await w.Write(std::string_view("Bad Request\n"));
    co_return Error("websocket: not an upgrade request");
  }
  auto taken = w.Hijack();
  if (!taken) co_return taken.error();
  // Bytes the server read beyond the request head may already be WebSocket frames, so they go in
  // front of the stream.
  auto impl = std::make_unique<Impl>(WithPrefix(std::move(taken->buffered), taken->stream));
  impl->ws.read_message_max(kReadLimit);
  impl->ws.text(true);
  // Given the parsed head, Beast reads no request of its own and only writes the handshake answer.
  auto [ec] = co_await impl->ws.async_accept(head, tuple);
  if (ec) {
    impl->stream.close();
    co_return Error("websocket: " + ec.message());
  }
  co_return std::make_shared<WebSocket>(std::move(impl));
}

// `text` is not copied here, so it must stay valid until the write has finished.
asio::awaitable<Result<void>> WebSocket::WriteText(std::string_view text) {
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), tuple);
  if (ec) co_return Error("websocket: " + ec.message());
  co_return ok();
}

asio::awaitable<void> WebSocket::DiscardUntilClosed() {
  beast::flat_buffer buffer;
  for (;;) {
    // Reading is also what makes Beast answer pings and close frames. A close, a lost connection
    // or a message above kReadLimit ends the loop.
    auto [ec, n] = co_await impl_->ws.async_read(buffer, tuple);
    if (ec) co_return;
    buffer.consume(buffer.size());
  }
}

void WebSocket::Close() {
  // Sends no close frame; operations still waiting on the stream end with an error.
  if (impl_) impl_->stream.close();
}

}  // namespace quelt::platform::http
