/*
 * Holds one process-wide base URL and HTTP client and sends the web API calls through them. Init
 * builds both and swaps them in under a mutex; each call takes its own copy of the pair, appends
 * its path to the address and sends a JSON body. The calls go through judged, which yields either
 * a reply or an error, or through replied, which can yield both. Init must succeed before the
 * calls can work.
 */
#include "ferrovane/client.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdlib>
#include <mutex>

#include "ferrovane/dialer.h"
#include "platform/format.h"
#include "platform/http/cookie_jar.h"
#include "platform/http/url.h"

namespace quelt::ferrovane {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// Address and client are kept together so that a copy cannot mix the URL of one Init with the
// session of another.
struct Service {
  std::string address;
  std::shared_ptr<http::Client> client;
};

std::mutex serviceMutex;
Service service;

Error notInitialised() {
  return Error("service API client is not initialised");
}

// Returns a copy, so the lock is held just for the copying and not while a request is under way.
Service current() {
  std::lock_guard lock(serviceMutex);
  return service;
}

// The base URL that QUELT_SERVICE_URL names, without a trailing slash.
Result<std::string> serviceOverride() {
  const char* env = std::getenv("QUELT_SERVICE_URL");
  // A variable that is set but empty counts as unset; the empty string tells Init to use its
  // arguments.
  if (!env || !*env) return Result<std::string>(boost::system::in_place_value);
  std::string url(env);
  while (url.ends_with('/')) url.pop_back();
  if (auto parsed = http::ParseURL(url); !parsed)
    return Error::context("QUELT_SERVICE_URL", parsed.error());
  return Result<std::string>(boost::system::in_place_value, std::move(url));
}

// The jar is new on each call, which is why a fresh Init starts without the old session's cookies.
// The pool and handshake settings are changed just for the DNS-over-HTTPS dialer; otherwise the
// client's defaults stand.
http::ClientOptions clientOptions(bool useDOH) {
  http::ClientOptions options;
  options.jar = std::make_shared<http::CookieJar>();
  options.dial = ApiDialer(useDOH);
  if (useDOH) {
    options.maxIdle = 100;
    options.idleTimeout = 90s;
    options.handshakeTimeout = 10s;
  }
  return options;
}

// A refusal without the reply.
template <class Reply>
asio::awaitable<Result<Reply>> judged(std::string method, std::string path, Json body) {
  // The local copy shares ownership of the client, so an Init or Reset during the request cannot
  // destroy it.
  const Service s = current();
  if (!s.client) co_return notInitialised();
  // Awaited here rather than handed back, because CallJudged takes the client and body by
  // reference and this coroutine's frame keeps them alive.
  co_return co_await CallJudged<Reply>(*s.client, std::move(method), s.address + path, body);
}

// A refusal together with the reply.
template <class Reply>
asio::awaitable<Replied<Reply>> replied(std::string method, std::string path, Json body) {
  const Service s = current();
  if (!s.client) co_return Replied<Reply>{std::nullopt, notInitialised()};
  co_return co_await CallReplied<Reply>(*s.client, std::move(method), s.address + path, body);
}

// Returns the JSON by value, so a request can be encoded inside a call's argument list; the record
// overloads take the target as a first argument instead.
Json toJson(const auto& v) {
  return vadrel::encoding::json::ToJson(v);
}

}  // namespace

// The arguments are checked even when the environment replaces the address. Every failure returns
// before the swap, so an earlier client stays in force.
Result<void> Init(std::string scheme, std::string host, std::uint16_t port, bool useDOH) {
  if (host.empty()) return Error("host is not set");
  if (port == 0) return Error("port is not set");
  if (scheme.empty()) {
    if (port == 80 || port == 8080)
      scheme = "http";
    else if (port == 443)
      scheme = "https";
    else
      return Error("cannot subsitute scheme with non-standard port");
  }
  auto overridden = serviceOverride();
  if (!overridden) return overridden.error();
  Service fresh;
  fresh.address = overridden->empty() ? platform::Sprintf("%s://%s:%d", scheme, host, port)
                                      : std::move(*overridden);
  fresh.client = std::make_shared<http::Client>(clientOptions(useDOH));
  // Locked just for the swap; the environment lookup and the client's construction are already
  // done.
  std::lock_guard lock(serviceMutex);
  service = std::move(fresh);
  return platform::ok();
}

std::string Address() {
  return current().address;
}

void Reset() {
  std::lock_guard lock(serviceMutex);
  service = Service();
}

// Parameters of these coroutines are taken by value: an awaitable starts only when awaited, and a
// reference could dangle by then.
Call<BasicResponse> Auth(std::string key) {
  AuthRequest request;
  request.Key = std::move(key);
  co_return co_await judged<BasicResponse>("POST", "/api/v1.0/auth", toJson(request));
}

asio::awaitable<Replied<BasicResponse>> AuthReplied(std::string key) {
  AuthRequest request;
  request.Key = std::move(key);
  co_return co_await replied<BasicResponse>("POST", "/api/v1.0/auth", toJson(request));
}

// The reply's content is dropped; success means that it decoded and its status was true.
Call<void> Ping() {
  auto reply = co_await judged<BasicResponse>("GET", "/api/v1.0/ping", nullptr);
  if (!reply) co_return reply.error();
  co_return platform::ok();
}

Call<IdentResponse> InitClient() {
  co_return co_await judged<IdentResponse>("GET", "/api/v1.0/client/init", nullptr);
}

asio::awaitable<Replied<IdentAuthResponse>> InitWithLogin(LoginRequest request) {
  co_return co_await replied<IdentAuthResponse>("POST", "/api/v1.0/client/init/login",
                                                toJson(request));
}

asio::awaitable<Replied<IdentAuthResponse>> CheckIdentAuth(std::string token) {
  // The token is one path segment: "/", "?" and "#" in it cannot change the request.
  std::string path =
      "/api/v1.0/client/identauth/" + boost::urls::encode(token, boost::urls::pchars);
  co_return co_await replied<IdentAuthResponse>("GET", std::move(path), nullptr);
}

Call<BasicResponse> EditTunnel(EditTunRequest request) {
  co_return co_await judged<BasicResponse>("POST", "/api/v1.0/tunnel/edit", toJson(request));
}

Call<BasicResponse> ShutdownTunnel(ShutdownTunRequest request) {
  co_return co_await judged<BasicResponse>("POST", "/api/v1.0/tunnel/shutdown", toJson(request));
}

Call<std::vector<Server>> ListServer(bool debug) {
  // Conditional expressions and braced temporaries stay out of co_await operands: GCC 12
  // destroys such temporaries twice there.
  std::string path = "/api/v1.0/server";
  if (debug) path += "?debug=true";
  auto reply = co_await judged<ServerListResponse>("GET", std::move(path), nullptr);
  if (!reply) co_return reply.error();
  co_return std::move(reply->Servers);
}

Call<ServerJoinResponse> JoinServer(ServerJoinRequest request) {
  co_return co_await judged<ServerJoinResponse>("POST", "/api/v1.0/server/join", toJson(request));
}

Call<std::vector<Software>> ClientReleases() {
  auto reply = co_await judged<ReleaseResponse>("GET", "/api/v1.0/releases/clients", nullptr);
  if (!reply) co_return reply.error();
  co_return std::move(reply->Releases);
}

}  // namespace quelt::ferrovane
