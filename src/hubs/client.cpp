/*
 * Sends the tunnel client's API requests and returns the decoded replies. Most calls turn a record
 * into JSON, append their path to address_ and go through http_; the helper they pick decides
 * whether a refusal comes back as an error with the reply, as an error alone, or unjudged inside
 * the record. PoolConnect instead uses pool_ and keeps the raw connection. Both HTTP clients share
 * one cookie jar, so Auth has to come before the calls that depend on the session.
 */
#include "hubs/client.h"

#include <chrono>

#include "ferrovane/dialer.h"
#include "platform/http/cookie_jar.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"

namespace quelt::hubs {

namespace asio = boost::asio;
namespace http = platform::http;
using ferrovane::CallJudged;
using ferrovane::CallRecord;
using ferrovane::CallReplied;
using ferrovane::MessageText;
using vadrel::encoding::json::ToJson;
using namespace std::chrono_literals;

namespace {

// Given to each KeepAlive in place of the usual limit, so a silent server makes the call fail
// after 30 seconds.
constexpr auto keepAliveTimeout = 30s;

// Without useDOH the idle and handshake settings keep the defaults of ClientOptions. The proxy
// setting keeps its default in both cases, unlike in poolOptions.
http::ClientOptions apiOptions(std::shared_ptr<http::CookieJar> jar, bool useDOH) {
  http::ClientOptions options;
  options.jar = std::move(jar);
  options.dial = ferrovane::ApiDialer(useDOH);
  if (useDOH) {
    options.maxIdle = 100;
    options.idleTimeout = 90s;
    options.handshakeTimeout = 10s;
  }
  return options;
}

// Passes true to the dialer whatever the constructor's useDOH says, and sets an empty proxy
// configuration so that the default one does not apply.
http::ClientOptions poolOptions(std::shared_ptr<http::CookieJar> jar) {
  http::ClientOptions options;
  options.jar = std::move(jar);
  options.dial = ferrovane::ApiDialer(true);
  options.proxy = http::ProxyConfig();
  return options;
}

}  // namespace

// Does not check the address; NewClientWithAddr does that first and derives tls from it, so create
// clients there.
Client::Client(std::string address, bool tls, bool useDOH)
    : address_(std::move(address)), tls_(tls) {
  // PoolConnect needs the session cookie that Auth received through http_. With a jar for each
  // client it would connect without a session.
  auto jar = std::make_shared<http::CookieJar>();
  http_ = std::make_shared<http::Client>(apiOptions(jar, useDOH));
  pool_ = std::make_shared<http::Client>(poolOptions(jar));
}

Result<std::shared_ptr<Client>> Client::NewClientWithAddr(std::string address, bool useDOH) {
  if (address.empty()) return Error("address is invalid");
  auto url = http::ParseURL(address);
  if (!url) return url.error();
  const bool tls = url->scheme() == "https";
  return std::make_shared<Client>(std::move(address), tls, useDOH);
}

// The strings are taken by value because the coroutine runs later than the call expression;
// references to a caller's temporaries could dangle by then. The coroutine reaches address_ and
// http_ through this, so the Client must outlive every call still running.
asio::awaitable<Replied<AuthResponse>> Client::Auth(std::string key, std::string version,
                                                    std::string os, std::string arch,
                                                    bool updated) {
  const AuthRequest request{std::move(key), std::move(version), std::move(os), std::move(arch),
                            updated};
  co_return co_await CallReplied<AuthResponse>(*http_, "POST", address_ + "/api/v1.0/auth",
                                               ToJson(request), MessageText{});
}

asio::awaitable<Replied<RegisterResponse>> Client::Register(
    std::optional<RegisterRequest> request) {
  // The reply half is empty here, so callers must test it before reading it.
  if (!request)
    co_return Replied<RegisterResponse>{std::nullopt,
                                        Error("invalid (nil) register request argument")};
  co_return co_await CallReplied<RegisterResponse>(*http_, "POST", address_ + "/api/v1.0/register",
                                                   ToJson(*request), MessageText{});
}

// The other AuthRequest fields keep their defaults; the key alone names what to delete.
asio::awaitable<Replied<BasicResponse>> Client::DeleteAuthKey(std::string key) {
  AuthRequest request;
  request.Key = std::move(key);
  co_return co_await CallReplied<BasicResponse>(*http_, "POST", address_ + "/api/v1.0/key/delete",
                                                ToJson(request));
}

// ErrorText is spelled out because the timeout comes after it in the argument list. An empty
// timeout keeps the call's own limit.
Call<BasicResponse> Client::Logout(std::optional<platform::net::Duration> timeout) {
  co_return co_await CallJudged<BasicResponse>(*http_, "GET", address_ + "/api/v1.0/logout",
                                               nullptr, ferrovane::ErrorText{}, timeout);
}

Call<BasicResponse> Client::KeepAlive() {
  co_return co_await CallJudged<BasicResponse>(*http_, "GET", address_ + "/api/v1.0/keepalive",
                                               nullptr, ferrovane::ErrorText{}, keepAliveTimeout);
}

Call<BasicResponse> Client::EditTunnel(std::string name, std::string hostname) {
  const EditTunRequest request{std::move(name), std::move(hostname)};
  co_return co_await CallJudged<BasicResponse>(*http_, "POST", address_ + "/api/v1.0/tunnel/edit",
                                               ToJson(request));
}

// A refusal is returned as an error before the list is touched, so an empty vector means a
// successful reply without releases.
Call<std::vector<ferrovane::Software>> Client::ClientReleases() {
  auto reply = co_await CallJudged<ReleaseResponse>(
      *http_, "GET", address_ + "/api/v1.0/releases/clients", nullptr);
  if (!reply) co_return reply.error();
  co_return std::move(reply->Releases);
}

// An error here means that no usable record came back; refused rules arrive inside a successful
// Result.
Call<RelayResponse> Client::MakeRelay(RelayRequest request) {
  co_return co_await CallRecord<RelayResponse>(*http_, "POST", address_ + "/api/v1.0/relay/make",
                                               ToJson(request));
}

Call<RelayResponse> Client::DropRelay(RelayRequest request) {
  co_return co_await CallRecord<RelayResponse>(*http_, "POST", address_ + "/api/v1.0/relay/drop",
                                               ToJson(request));
}

Call<PortMgmtResponse> Client::AllocatePort() {
  co_return co_await CallRecord<PortMgmtResponse>(*http_, "GET",
                                                  address_ + "/api/v1.0/port/allocate", nullptr);
}

Call<PortMgmtResponse> Client::ReleasePort(PortRequest request) {
  co_return co_await CallRecord<PortMgmtResponse>(
      *http_, "POST", address_ + "/api/v1.0/port/release", ToJson(request));
}

// Sets the JSON headers by hand because it bypasses the call helpers: it needs the connection
// itself, not a decoded body.
Call<platform::net::Stream> Client::PoolConnect() {
  http::ClientRequest request;
  request.method = "GET";
  request.url = address_ + "/api/v1.0/pool/connect";
  request.headers.set("Accept", "application/json");
  request.headers.set("Content-Type", "application/json");
  auto taken = co_await pool_->TakeOver(std::move(request));
  if (!taken) co_return taken.error();
  if (taken->head.status != 200) {
    // The stream is closed here because nobody receives it. Any status but 200, even 204, gives
    // MaxPoolConnErr, while a failed dial keeps its own error, so IsMaxPoolConnErr can tell the
    // two apart.
    taken->stream.close();
    co_return MaxPoolConnErr;
  }
  co_return std::move(taken->stream);
}

}  // namespace quelt::hubs
