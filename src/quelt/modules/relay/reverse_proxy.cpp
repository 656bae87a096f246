#include "quelt/modules/relay/reverse_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/http/headers.h"
#include "platform/http/url.h"
#include "platform/net/dial.h"
#include "platform/net/tls_context.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::relay {
namespace asio = boost::asio;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<platform::http::ReverseProxy> makeUpstream(std::string_view url, bool insecure) {
  platform::http::ReverseProxyOptions options;
  options.insecureSkipVerify = insecure;
  auto proxy = platform::http::ReverseProxy::New(url, options);
  return proxy ? *proxy : nullptr;
}

bool isWebSocket(const platform::http::Request& r) {
  return platform::AsciiLower(r.header["Connection"]).find("upgrade") != std::string::npos &&
         platform::AsciiLower(r.header["Upgrade"]) == "websocket";
}

// The request as a client sends it, for the upstream of a WebSocket.
std::string requestHead(const platform::http::Request& r) {
  std::string out = r.method + " " + r.RequestURI() + " HTTP/1.1\r\n";
  out += "Host: " + platform::http::CleanHeaderValue(r.host) + "\r\n";
  platform::http::AppendHeaderLines(out, r.header);
  out += "\r\n";
  return out;
}

}  // namespace

ReverseProxy::ReverseProxy(std::string webroot, std::string destination, int port, bool tls,
                           bool insecureUpstream,
                           std::shared_ptr<platform::http::ReverseProxy> upstream)
    : webroot_(std::move(webroot)),
      destination_(std::move(destination)),
      port_(port),
      tls_(tls),
      insecureUpstream_(insecureUpstream),
      upstream_(std::move(upstream)) {
  if (!webroot_.empty()) fs_ = std::make_shared<FileServer>(webroot_, std::string());
}

std::shared_ptr<ReverseProxy> NewReverseProxy(std::string webroot, std::string destination,
                                              int port, bool insecureUpstream) {
  auto upstream =
      makeUpstream(platform::Sprintf("http://%s:%d", destination, port), insecureUpstream);
  if (!upstream) return nullptr;
  return std::make_shared<ReverseProxy>(std::move(webroot), std::move(destination), port, false,
                                        insecureUpstream, std::move(upstream));
}

std::shared_ptr<ReverseProxy> NewReverseProxyURL(std::string webroot, std::string_view upstreamURL,
                                                 bool insecureUpstream) {
  auto url = platform::http::ParseURL(upstreamURL);
  if (!url) return nullptr;
  auto endpoint = platform::http::EndpointOf(*url);
  if (!endpoint) return nullptr;
  auto upstream = makeUpstream(upstreamURL, insecureUpstream);
  if (!upstream) return nullptr;
  return std::make_shared<ReverseProxy>(std::move(webroot), endpoint->host, endpoint->port,
                                        endpoint->tls, insecureUpstream, std::move(upstream));
}

asio::awaitable<Served> ReverseProxy::Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                            RequestPtr request) {
  if (fs_) {
    const std::string& path = request->path;
    const bool root = path.empty() || path == "/";
    if (root ? fs_->Exists("/index.html") : fs_->Exists(path))
      co_return co_await fs_->Serve(session, writer, request);
  }
  if (isWebSocket(*request)) co_return co_await serveWebSocket(session, writer, request);
  co_await upstream_->ServeHTTP(*writer, *request);
  co_return Served{ResponseSent, writer, request};
}

asio::awaitable<Served> ReverseProxy::serveWebSocket(std::shared_ptr<Session> session,
                                                     WriterPtr writer, RequestPtr request) {
  auto hijacked = writer->Hijack();
  if (!hijacked) {
    if (hijacked.error().text() != kCannotHijack) {
      const std::string& addr = session ? session->RemoteAddr : request->remoteAddr;
      trace::Errorf("%s: [%s] failure hijacking connection - %s", addr, Name(),
                    hijacked.error().text());
    }
    writer->WriteHeader(500);
    co_return Served{ResponseError, writer, request};
  }
  // The connection is ours now: nothing may read the request body from it any more.
  request->body = platform::http::StringBody(std::string());
  platform::net::Stream client = hijacked->stream;

  auto dialed = co_await platform::net::Dial(destination_, static_cast<std::uint16_t>(port_));
  if (!dialed) {
    client.close();
    co_return Served{ResponseError, writer, request};
  }
  platform::net::Stream upstream = *dialed;
  if (tls_) {
    // (The context's braced default argument must not sit inside the co_await: GCC 12.)
    auto context = platform::net::ClientTlsContext();
    auto secured = co_await platform::net::TlsClient(upstream, context, destination_);
    if (!secured) {
      upstream.close();
      client.close();
      co_return Served{ResponseError, writer, request};
    }
    upstream = *secured;
  }

  // The head, then whatever the client sent beyond it: the rest arrives through the copy loops.
  std::string out = requestHead(*request) + hijacked->buffered;
  auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(out), kTuple);
  if (ec) {
    upstream.close();
    client.close();
    co_return Served{ResponseError, writer, request};
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, tunnel::RelayConn(client, upstream),
                 tunnel::LogTaskEnd("websocket relay"));
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
