#include "quelt/modules/relay/reverse_proxy.h"

#include "platform/format.h"
#include "platform/http/url.h"
#include "quelt/modules/relay/access.h"
#include "quelt/modules/relay/throttle.h"
#include "quelt/modules/trace/trace.h"
#include "vadrel/webapp/http_session.h"

namespace quelt::relay {
namespace asio = boost::asio;
namespace {

// An upstream that takes a request and never starts its answer would hold the request, and the
// client's flow, for good; past this the client is told so (504).
constexpr auto kResponseHeaderTimeout = std::chrono::minutes(2);

// One line a failed exchange, under a cap of its own: a dead upstream behind a busy site must not
// fill trace.log, nor crowd out the failed access attempts.
void upstreamFailed(const std::string& domain, const platform::http::UpstreamFailure& f) {
  static LineCap cap(20);
  if (!CappedLineAllowed(cap, "failed upstream requests")) return;
  trace::Warnf("[reverse-proxy] request for domain '%s' failed at upstream %s: %s (%s)", domain,
               f.address, platform::http::UpstreamFaultText(f.fault), f.detail);
}

std::shared_ptr<platform::http::ReverseProxy> makeUpstream(std::string_view url, bool insecure,
                                                           std::string domain) {
  platform::http::ReverseProxyOptions options;
  options.insecureSkipVerify = insecure;
  options.responseHeaderTimeout = kResponseHeaderTimeout;
  options.onUpstreamFailure = [domain =
                                   std::move(domain)](const platform::http::UpstreamFailure& f) {
    upstreamFailed(domain, f);
  };
  auto proxy = platform::http::ReverseProxy::New(url, options);
  return proxy ? *proxy : nullptr;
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
                                              int port, bool insecureUpstream, std::string domain) {
  auto upstream = makeUpstream(platform::Sprintf("http://%s:%d", destination, port),
                               insecureUpstream, std::move(domain));
  if (!upstream) return nullptr;
  return std::make_shared<ReverseProxy>(std::move(webroot), std::move(destination), port, false,
                                        insecureUpstream, std::move(upstream));
}

std::shared_ptr<ReverseProxy> NewReverseProxyURL(std::string webroot, std::string_view upstreamURL,
                                                 bool insecureUpstream, std::string domain) {
  auto url = platform::http::ParseURL(upstreamURL);
  if (!url) return nullptr;
  auto endpoint = platform::http::EndpointOf(*url);
  if (!endpoint) return nullptr;
  auto upstream = makeUpstream(upstreamURL, insecureUpstream, std::move(domain));
  if (!upstream) return nullptr;
  return std::make_shared<ReverseProxy>(std::move(webroot), endpoint->host, endpoint->port,
                                        endpoint->tls, insecureUpstream, std::move(upstream));
}

asio::awaitable<Served> ReverseProxy::Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                            RequestPtr request) {
  if (fs_) {
    const std::string& path = request->path;
    const bool root = path.empty() || path == "/";
    if (root) {
      if (fs_->Exists("/index.html")) co_return co_await fs_->Serve(session, writer, request);
    } else if (auto opened = fs_->Open(path)) {
      co_return co_await fs_->Serve(session, writer, request, std::move(opened));
    }
  }
  // The session cookie is the gate's credential; the upstream has no use for it.
  vadrel::webapp::StripCookie(request->header, SessionCookieName);
  // An upgrade (WebSocket) goes the same way: it gets the forwarding headers of every request,
  // and the connection turns into a raw pipe only once the upstream answered 101.
  co_await upstream_->ServeHTTP(*writer, *request);
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
