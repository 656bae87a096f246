/*
 * Turns a ConnectPlan into a stream that is ready for requests. OpenConnection dials the proxy or
 * the target, adds TLS towards an https proxy, sends CONNECT for a TLS target and then runs the
 * target's own TLS through the tunnel. Each TLS layer replaces the stream, and the new one is
 * reported through onStream again. A plain http target behind a proxy gets no tunnel, so that
 * stream ends at the proxy.
 */
#include "platform/http/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/base64.h"

namespace quelt::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;

namespace {

// CONNECT through an established proxy connection; on success the stream leads to `target`.
asio::awaitable<Result<void>> connectTunnel(net::Stream& stream, const ConnectPlan& plan,
                                            std::size_t maxHeaderSize) {
  beasthttp::request<beasthttp::empty_body> req{beasthttp::verb::connect, plan.target.authority(),
                                                11};
  req.set(beasthttp::field::host, plan.target.authority());
  if (auto auth = ProxyAuthorization(*plan.proxy); !auth.empty())
    req.set(beasthttp::field::proxy_authorization, auth);
  auto [writeError, written] =
      co_await beasthttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (writeError) co_return Error::context("proxyconnect tcp", Error(writeError));

  // The read may take in bytes beyond the header. They would stay in this local buffer and be
  // missing from the TLS handshake that follows, hence the size check at the end.
  beast::flat_buffer buffer;
  beasthttp::response_parser<beasthttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxHeaderSize));
  parser.skip(true);  // a CONNECT reply carries no body
  auto [readError, read] = co_await beasthttp::async_read_header(
      stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (readError) co_return Error::context("proxyconnect tcp", Error(readError));
  const auto& res = parser.get();
  // Each 2xx status opens the tunnel: 204 / 100 is 2 and passes, while 407 / 100 is 4 and fails
  // with the proxy's status and reason in the error.
  if (res.result_int() / 100 != 2)
    co_return Error("proxyconnect tcp: " + std::to_string(res.result_int()) + " " +
                    std::string(res.reason()));
  // The origin speaks only after our TLS hello; anything earlier is not from it.
  if (buffer.size() != 0) co_return Error("proxyconnect tcp: unexpected data after CONNECT reply");
  co_return ok();
}

}  // namespace

std::string ConnectionKey(const ConnectPlan& plan) {
  std::string key = plan.target.scheme + "://" + plan.target.authority();
  // The proxy's whole URL, user information included, is part of the key, so connections made with
  // different proxy credentials are kept apart.
  if (plan.proxy) {
    key += "|";
    key += plan.proxy->buffer();
  }
  return key;
}

std::string ProxyAuthorization(const boost::urls::url_view& proxy) {
  if (!proxy.has_userinfo()) return {};
  // user() and password() return percent-decoded text. User "u" with password "p" gives "u:p" and
  // thus "Basic dTpw".
  return "Basic " + Base64Encode(proxy.user() + ":" + proxy.password());
}

asio::awaitable<Result<net::Stream>> OpenConnection(
    const ConnectPlan& plan, const ConnectSettings& settings,
    const std::function<void(const net::Stream&)>& onStream) {
  Endpoint first = plan.target;
  if (plan.proxy) {
    auto proxyEndpoint = EndpointOf(*plan.proxy);
    if (!proxyEndpoint) co_return proxyEndpoint.error();
    first = *proxyEndpoint;
  }
  auto dialled = co_await settings.dial(first.host, first.port);
  if (!dialled) {
    if (plan.proxy) co_return Error::context("proxyconnect tcp", dialled.error());
    co_return dialled.error();
  }
  net::Stream stream = std::move(*dialled);
  onStream(stream);
  if (plan.proxy && first.tls) {
    auto tls = co_await net::TlsClient(stream, settings.tls, first.host, settings.handshakeTimeout);
    if (!tls) {
      stream.close();
      co_return Error::context("proxyconnect tcp", tls.error());
    }
    stream = std::move(*tls);
    onStream(stream);
  }
  // CONNECT has to follow the proxy's own TLS, because the request carries the proxy credentials.
  if (plan.proxy && plan.target.tls) {
    auto tunnel = co_await connectTunnel(stream, plan, settings.maxHeaderSize);
    if (!tunnel) {
      stream.close();
      co_return tunnel.error();
    }
  }
  // With a tunnel in place this handshake is with the origin, so it uses the target's host and not
  // the proxy's.
  if (plan.target.tls) {
    auto tls =
        co_await net::TlsClient(stream, settings.tls, plan.target.host, settings.handshakeTimeout);
    if (!tls) {
      stream.close();
      co_return tls.error();
    }
    stream = std::move(*tls);
    onStream(stream);
  }
  co_return stream;
}

}  // namespace quelt::platform::http
