/*
 * Runs the client side of ACME: it loads a CA's directory, registers the account, takes an order
 * from its names through challenges and finalization to a PEM chain, and revokes certificates.
 * Signed requests go through post, which signs with the account key and retries refused nonces;
 * postForObject adds the JSON parsing. Client::New comes first, since it fills the directory and
 * thumbprint that the other calls read. Orders and revocations also need an account URL, either
 * from a stored registration or from Register. State holds what concurrent calls share, with a
 * mutex over the parts that change.
 */
#include "platform/acme/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/acme/jws.h"
#include "platform/acme/log.h"
#include "platform/acme/problem.h"
#include "platform/http/client.h"
#include "platform/http/http_time.h"
#include "platform/identity.h"
#include "platform/net/tls_context.h"

namespace quelt::platform::acme {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kJoseContentType = "application/jose+json";
constexpr std::string_view kProductToken = "quelt-acme/1";
// A CA that keeps refusing our nonces is not asked forever.
constexpr int kMaxBadNonceRetries = 5;
// At this size keepNonce drops the oldest entry before it adds another, so the pool stays bounded.
constexpr std::size_t kMaxPooledNonces = 64;
// Stands in when the options give no positive certTimeout; it bounds the polling of the order
// after finalization, not the whole order.
constexpr Duration kDefaultCertTimeout = std::chrono::seconds(30);
// Applies to each authorization on its own, so an order with three names may spend up to three
// times this long on polling them.
constexpr Duration kAuthorizationTimeout = std::chrono::seconds(90);
constexpr Duration kMaxRetryAfter = std::chrono::seconds(60);

// Parsing runs with exceptions off, so malformed text comes back as a discarded value and turns
// into an Error. Arrays and bare values are refused too, which lets callers look up fields without
// checking the type again.
Result<json> parseObject(std::string_view body, std::string_view what) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Error("acme: " + std::string(what) + ": the CA's answer is not a JSON object");
  return okValue(std::move(j));
}

asio::awaitable<void> sleepFor(Duration d) {
  if (d <= Duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple delivers the timer's error as a value, which is dropped here, so an interrupted wait
  // ends the sleep instead of throwing from it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The wait the CA asks for (seconds or an HTTP date), else `fallback`; never past a minute.
Duration retryAfter(const http::ClientResponse& resp, Duration fallback) {
  std::string v = resp.header("Retry-After");
  if (v.empty()) return fallback;
  long long secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  Duration d = fallback;
  // The whole value must be a number: "120" gives 120 s, which the last line cuts to 60, while
  // "12x" is tried as a date and, failing that, leaves the fallback.
  if (ec == std::errc() && p == v.data() + v.size() && secs >= 0) {
    d = std::chrono::seconds(secs);
  } else if (auto when = http::ParseHttpTime(v)) {
    d = *when - http::NowSeconds();
  }
  // An HTTP date that has already passed gives a negative difference, which becomes no wait at
  // all.
  if (d < Duration::zero()) d = Duration::zero();
  return std::min(d, kMaxRetryAfter);
}

// An IP literal is sent as type "ip" in the normalized text that the address parser produces;
// whatever does not parse as an address goes out unchanged as type "dns".
json identifierFor(const std::string& name) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(name, ec);
  if (!ec) return {{"type", "ip"}, {"value", ip.to_string()}};
  return {{"type", "dns"}, {"value", name}};
}

// Splits a PEM bundle into its first certificate and the rest.
std::pair<std::string, std::string> splitLeaf(const std::string& pem) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto end = pem.find(kEnd);
  // Text without an end marker is returned whole as the leaf, with an empty rest.
  if (end == std::string::npos) return {pem, {}};
  // The line breaks after the marker go with the leaf, so the rest starts directly at the next
  // certificate.
  end += kEnd.size();
  while (end < pem.size() && (pem[end] == '\r' || pem[end] == '\n')) ++end;
  std::string leaf = pem.substr(0, end);
  if (leaf.empty() || leaf.back() != '\n') leaf += '\n';
  return {leaf, pem.substr(end)};
}

// PEM_read_bio_X509 stops after the first certificate it finds, so a bundle yields the DER of its
// leaf and the rest is ignored.
Result<std::string> leafDER(std::string_view pem) {
  auto bio = ssl::MemoryBio(pem);
  ssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("acme: the certificate to revoke is not PEM: " + ssl::LastError());
  std::string der = ssl::DerBytes([&](unsigned char** out) { return i2d_X509(cert.get(), out); });
  if (der.empty()) return Error("acme: encoding the certificate: " + ssl::LastError());
  return okValue(std::move(der));
}

}  // namespace

// The mutex covers the nonces, kid and the account's registration, which change while requests
// run. The options, key, thumbprint and HTTP client are set by the constructor and New, and are
// read without the lock.
struct Client::State {
  Options options;
  Account account;
  std::string thumbprint;
  std::unique_ptr<http::Client> http;
  std::mutex mu;
  std::vector<std::string> nonces;
  std::string kid;  // the account URL once registered

  // The caller's own product text comes first: "app/2" gives "app/2 quelt-acme/1 (", then the
  // system and architecture. An empty one leaves no leading space.
  std::string userAgent() const {
    std::string ua = options.userAgent;
    if (!ua.empty()) ua += ' ';
    ua += std::string(kProductToken) + " (" + std::string(OS) + "; " + std::string(Arch) + ")";
    return ua;
  }

  void keepNonce(const http::ClientResponse& resp) {
    std::string n = resp.header("Replay-Nonce");
    if (n.empty()) return;
    std::lock_guard lock(mu);
    // New entries go to the back and takeNonce takes from the back, so the front holds the oldest
    // nonce, the likeliest to have expired at the CA.
    if (nonces.size() >= kMaxPooledNonces) nonces.erase(nonces.begin());
    nonces.push_back(std::move(n));
  }

  std::optional<std::string> takeNonce() {
    std::lock_guard lock(mu);
    if (nonces.empty()) return std::nullopt;
    std::string n = std::move(nonces.back());
    nonces.pop_back();
    return n;
  }

  // Returns a copy made under the lock, because registerAccount may replace kid while another
  // request is being signed.
  std::string currentKid() {
    std::lock_guard lock(mu);
    return kid;
  }
};

Client::Client(Options options, Account account) : options_(std::move(options)) {
  state_ = std::make_shared<State>();
  state_->options = options_;
  state_->account = std::move(account);
  // A stored registration supplies the account URL at once, so a known account can order without
  // calling Register again.
  if (state_->account.registration) state_->kid = state_->account.registration->uri;
  http::ClientOptions ho;
  ho.timeout = std::chrono::duration_cast<net::Duration>(options_.httpTimeout);
  // 4 << 20 is 4 MiB, the largest response body accepted from the CA.
  ho.maxBodySize = std::size_t{4} << 20;
  if (options_.tls) ho.tls = options_.tls;
  state_->http = std::make_unique<http::Client>(std::move(ho));
}

std::optional<Registration> Client::GetRegistration() const {
  std::lock_guard lock(state_->mu);
  // An empty kid counts as unregistered, whatever the account record holds.
  if (state_->kid.empty()) return std::nullopt;
  return state_->account.registration;
}

namespace {

// Sends an unsigned request, as used for the directory and for nonces. An HTTP error status still
// comes back as a response, since just transport failures become an Error; the caller has to look
// at the status.
asio::awaitable<Result<http::ClientResponse>> plainCall(Client::State& st, std::string method,
                                                        std::string url) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers.set("User-Agent", st.userAgent());
  auto resp = co_await st.http->Do(std::move(req));
  if (!resp) co_return Error::context("acme: " + method + " " + url, resp.error());
  st.keepNonce(*resp);
  co_return resp;
}

asio::awaitable<Result<std::string>> nonceFor(Client::State& st, const std::string& newNonceURL) {
  if (auto n = st.takeNonce()) co_return okValue(std::move(*n));
  auto resp = co_await plainCall(st, "HEAD", newNonceURL);
  if (!resp) co_return resp.error();
  std::string n = resp->header("Replay-Nonce");
  if (n.empty())
    co_return Error("acme: the CA gave no nonce (HTTP " + std::to_string(resp->status) + " from " +
                    newNonceURL + ")");
  co_return okValue(std::move(n));
}

// useJwk leaves the account URL out of the signing call. Registration needs that, because the CA
// has not assigned a URL yet; the other requests here identify the account by its URL.
struct SignedPost {
  std::string url;
  std::string payload;  // empty: POST-as-GET
  bool useJwk = false;
  std::string accept;
};

// One signed POST; a bad nonce is answered by trying again with the fresh nonce of the refusal.
asio::awaitable<Result<http::ClientResponse>> post(Client::State& st, const Directory& dir,
                                                   SignedPost call) {
  // Each round signs afresh, because the nonce is part of what is signed. Attempts 0 to 4 may be
  // repeated and attempt 5 returns its problem, so one call sends at most six POSTs.
  for (int attempt = 0;; ++attempt) {
    auto nonce = co_await nonceFor(st, dir.newNonce);
    if (!nonce) co_return nonce.error();
    std::string kid = call.useJwk ? std::string() : st.currentKid();
    if (!call.useJwk && kid.empty()) co_return Error("acme: the account is not registered");
    auto body = SignFlattened(st.account.key.get(), kid, *nonce, call.url, call.payload);
    if (!body) co_return body.error();
    http::ClientRequest req;
    req.method = "POST";
    req.url = call.url;
    req.headers.set("User-Agent", st.userAgent());
    req.headers.set("Content-Type", kJoseContentType);
    if (!call.accept.empty()) req.headers.set("Accept", call.accept);
    req.body = std::move(*body);
    auto resp = co_await st.http->Do(std::move(req));
    // A transport failure ends the call without a retry, since the CA may already have acted on
    // the request.
    if (!resp) co_return Error::context("acme: POST " + call.url, resp.error());
    // This has to come before the status check: a refusal also carries a nonce, and the retry
    // takes it from the pool.
    st.keepNonce(*resp);
    if (resp->status < 400) co_return resp;
    Problem problem = ParseProblem(resp->body, int(resp->status));
    if (problem.Type == BadNonceErr && attempt < kMaxBadNonceRetries) {
      LogLine("[INFO] acme: the CA refused a nonce; retrying with a fresh one");
      continue;
    }
    co_return ProblemError(problem, "POST", call.url);
  }
}

// The optional outputs are written once post has succeeded, even if the body then fails to parse.
// The wait is the CA's Retry-After, or the poll interval when it names none.
asio::awaitable<Result<json>> postForObject(Client::State& st, const Directory& dir,
                                            SignedPost call, std::string_view what,
                                            std::string* location = nullptr,
                                            Duration* wait = nullptr) {
  auto resp = co_await post(st, dir, std::move(call));
  if (!resp) co_return resp.error();
  if (location) *location = resp->header("Location");
  if (wait) *wait = retryAfter(*resp, st.options.pollInterval);
  co_return parseObject(resp->body, what);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Client>>> Client::New(Options options, Account account) {
  // The key is checked before anything is sent: without one, or with a type that has no JWS
  // algorithm, no request could be signed.
  if (!account.key) co_return Error("acme: the account has no private key");
  if (auto alg = JwsAlgorithm(account.key.get()); !alg) co_return alg.error();
  auto client = std::make_shared<Client>(std::move(options), std::move(account));
  auto thumb = JwkThumbprint(client->state_->account.key.get());
  if (!thumb) co_return thumb.error();
  // Stored for solveAuthorization, which joins it to each challenge token to form the key
  // authorization.
  client->state_->thumbprint = *thumb;

  const std::string url = client->options_.directoryURL;
  auto resp = co_await plainCall(*client->state_, "GET", url);
  if (!resp) co_return Error::context("get directory at '" + url + "'", resp.error());
  if (resp->status != 200)
    co_return ProblemError(ParseProblem(resp->body, int(resp->status)), "GET", url);
  auto j = parseObject(resp->body, "directory");
  if (!j) co_return Error::context("get directory at '" + url + "'", j.error());
  Directory& d = client->directory_;
  d.newNonce = StringField(*j, "newNonce");
  d.newAccount = StringField(*j, "newAccount");
  d.newOrder = StringField(*j, "newOrder");
  d.revokeCert = StringField(*j, "revokeCert");
  d.keyChange = StringField(*j, "keyChange");
  if (auto meta = j->find("meta"); meta != j->end() && meta->is_object()) {
    d.termsOfService = StringField(*meta, "termsOfService");
    // The type check matters because get<bool> throws on any other JSON type; such a value leaves
    // the field as it was.
    if (auto eab = meta->find("externalAccountRequired"); eab != meta->end() && eab->is_boolean())
      d.externalAccountRequired = eab->get<bool>();
  }
  // No order can be made without these three URLs, so their absence fails the construction. The
  // revocation URL is optional here and is checked by RevokeCert when it is needed.
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty())
    co_return Error("get directory at '" + url +
                    "': the directory lacks newNonce, newAccount or "
                    "newOrder");
  co_return client;
}

namespace {

// Sends newAccount signed with the bare key, then takes the account URL from the Location header.
// On success the state is updated as well, so later calls on the same client can sign with that
// URL.
asio::awaitable<Result<Registration>> registerAccount(Client::State& st, const Directory& dir,
                                                      bool termsAgreed,
                                                      std::optional<ExternalAccountBinding> eab) {
  LogLine("[INFO] acme: Registering account for " + st.account.email);
  json payload = {{"termsOfServiceAgreed", termsAgreed}};
  // An account without an e-mail sends no contact at all, since "mailto:" with nothing after it is
  // not a usable contact.
  if (!st.account.email.empty()) payload["contact"] = json::array({"mailto:" + st.account.email});
  if (eab) {
    // The binding is made over this account key and the same newAccount URL that the outer request
    // goes to, so the two must stay in step.
    auto binding =
        SignExternalAccountBinding(eab->keyID, eab->hmac, st.account.key.get(), dir.newAccount);
    if (!binding) co_return binding.error();
    payload["externalAccountBinding"] = *binding;
  }
  std::string location;
  SignedPost call{dir.newAccount, payload.dump(), true, {}};
  auto body = co_await postForObject(st, dir, std::move(call), "account", &location);
  if (!body) co_return body.error();
  // Later requests name the account by this URL, so a registration without it is treated as failed
  // even though the CA accepted it.
  if (location.empty()) co_return Error("acme: the CA named no account URL");
  Registration reg{body->dump(), location};
  {
    // Both fields change under one lock, so GetRegistration cannot see the new URL paired with the
    // old record.
    std::lock_guard lock(st.mu);
    st.kid = location;
    st.account.registration = reg;
  }
  co_return reg;
}

}  // namespace

// Not a coroutine itself: the awaitable it returns refers to the state and directory of this
// object, so the Client must outlive it.
asio::awaitable<Result<Registration>> Client::Register(bool termsAgreed) {
  return registerAccount(*state_, directory_, termsAgreed, std::nullopt);
}

asio::awaitable<Result<Registration>> Client::RegisterWithExternalAccountBinding(
    bool termsAgreed, ExternalAccountBinding eab) {
  return registerAccount(*state_, directory_, termsAgreed, std::move(eab));
}

namespace {

using Clock = std::chrono::steady_clock;

// Polls an authorization or order until its status leaves the waiting ones.
asio::awaitable<Result<json>> pollUntilSettled(Client::State& st, const Directory& dir,
                                               std::string url, Duration wait, Duration limit,
                                               std::string_view what) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero())
      co_return Error(
          "acme: " + std::string(what) + " " + url + " is still not settled after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
    // The pause is cut to the time left, so a last poll still happens near the deadline. With a
    // limit of 90 s and a wait of 60 s, it polls at about 60 s and 90 s, then gives up.
    Duration pause = std::min<Duration>(wait, left);
    co_await sleepFor(pause);
    Duration next = st.options.pollInterval;
    SignedPost call{url, "", false, {}};
    auto j = co_await postForObject(st, dir, std::move(call), what, nullptr, &next);
    if (!j) co_return j.error();
    std::string status = StringField(*j, "status");
    // Any other status, such as "valid" or "invalid" or one that is absent, goes back to the
    // caller, who must judge it; settled does not mean successful.
    if (status != "pending" && status != "processing") co_return j;
    wait = next;
  }
}

// The challenge's own problem when it carries one.
Error challengeFailure(const json& authz, const std::string& domain, const std::string& type) {
  if (auto chs = authz.find("challenges"); chs != authz.end() && chs->is_array()) {
    for (const auto& ch : *chs) {
      if (StringField(ch, "type") != type) continue;
      if (auto err = ch.find("error"); err != ch.end() && err->is_object()) {
        // The problem was embedded in the authorization and not sent as an HTTP error, hence the
        // status 0.
        Problem p = ParseProblem(err->dump(), 0);
        return Error::context("acme: [" + domain + "] " + type + " failed",
                              ProblemError(p, "POST", StringField(ch, "url")));
      }
    }
  }
  // Reached when no challenge of the type that was tried carries an error object; the
  // authorization's status is then all there is to report.
  return Error("acme: [" + domain + "] authorization is " + StringField(authz, "status"));
}

// Takes one authorization from its first reading to a final status: choose a challenge, present
// it, tell the CA, poll, clean up. An authorization that is already valid returns early without
// touching a provider.
asio::awaitable<Result<void>> solveAuthorization(Client::State& st, const Directory& dir,
                                                 const std::string& authzURL,
                                                 const Solvers& solvers) {
  SignedPost get{authzURL, "", false, {}};
  auto authz = co_await postForObject(st, dir, std::move(get), "authorization");
  if (!authz) co_return authz.error();
  std::string domain;
  if (auto id = authz->find("identifier"); id != authz->end() && id->is_object())
    domain = StringField(*id, "value");
  LogLine("[INFO] [" + domain + "] AuthURL: " + authzURL);
  std::string status = StringField(*authz, "status");
  if (status == "valid") {
    LogLine("[INFO] [" + domain + "] acme: authorization already valid; skipping challenge");
    co_return ok();
  }
  if (status != "pending") co_return Error("acme: [" + domain + "] authorization is " + status);

  // Points into authz, which therefore has to stay alive and unchanged while the pointer is in
  // use.
  const json* chosen = nullptr;
  ProviderPtr provider;
  std::string offered;
  if (auto chs = authz->find("challenges"); chs != authz->end() && chs->is_array()) {
    for (const auto& ch : *chs) {
      std::string type = StringField(ch, "type");
      offered += (offered.empty() ? "" : " ") + type;
      auto it = solvers.find(type);
      // The first challenge in the CA's order that has a provider wins. The loop still runs to the
      // end, so that the error message can list each offered type.
      if (!chosen && it != solvers.end() && it->second) {
        chosen = &ch;
        provider = it->second;
      }
    }
  }
  if (!chosen)
    co_return Error("acme: [" + domain + "] no challenge that can be solved (offered: " + offered +
                    ")");
  const std::string type = StringField(*chosen, "type");
  const std::string token = StringField(*chosen, "token");
  const std::string challengeURL = StringField(*chosen, "url");
  if (token.empty() || challengeURL.empty())
    co_return Error("acme: [" + domain + "] the " + type + " challenge lacks its token or URL");
  LogLine("[INFO] [" + domain + "] acme: Trying to solve " + type);
  const std::string keyAuth = KeyAuthorization(token, st.thumbprint);
  // The response must be in place before the CA is told, as it may validate at once. A failed
  // Present returns without CleanUp, so a provider has to undo its own partial work.
  if (auto r = co_await provider->Present(domain, token, keyAuth); !r)
    co_return Error::context("acme: [" + domain + "] presenting " + type, r.error());

  // From here on failures are recorded instead of returned, so that control reaches CleanUp and
  // what was presented gets removed.
  Result<void> outcome = ok();
  Duration wait = st.options.pollInterval;
  // The empty JSON object tells the CA to start validating; an empty payload would merely read the
  // challenge.
  SignedPost respond{challengeURL, "{}", false, {}};
  auto answered = co_await postForObject(st, dir, std::move(respond), "challenge", nullptr, &wait);
  if (!answered) {
    outcome = answered.error();
  } else {
    // It polls the authorization and not the challenge, starting with the wait that the CA gave in
    // its reply to the challenge.
    auto settled =
        co_await pollUntilSettled(st, dir, authzURL, wait, kAuthorizationTimeout, "authorization");
    if (!settled)
      outcome = settled.error();
    else if (StringField(*settled, "status") != "valid")
      outcome = challengeFailure(*settled, domain, type);
    else
      LogLine("[INFO] [" + domain + "] The server validated our request");
  }
  // A cleanup failure is just logged: the validation result already stands and is what the caller
  // gets.
  if (auto r = co_await provider->CleanUp(domain, token, keyAuth); !r)
    LogLine("[WARN] [" + domain + "] acme: cleaning up " + type + ": " + r.error().text());
  co_return outcome;
}

}  // namespace

// Creates the order, solves its authorizations, submits the CSR, waits for the order to become
// valid and downloads the chain. The names must match those in the CSR, because the CA compares
// the CSR with the order's identifiers.
asio::awaitable<Result<CertificateResource>> Client::ObtainForCSR(std::string csrDER,
                                                                  std::vector<std::string> names,
                                                                  bool bundle, Solvers solvers) {
  State& st = *state_;
  if (names.empty()) co_return Error("acme: the certificate request names nothing");
  std::string namesList;
  for (const auto& n : names) namesList += (namesList.empty() ? "" : ", ") + n;
  LogLine("[INFO] [" + namesList + "] acme: Obtaining " + (bundle ? "bundled " : "") +
          "SAN certificate given a CSR");

  json ids = json::array();
  for (const auto& n : names) ids.push_back(identifierFor(n));
  // Comes from the Location header, not from the order's body, and is what gets polled after
  // finalization.
  std::string orderURL;
  json orderPayload = {{"identifiers", ids}};
  SignedPost newOrder{directory_.newOrder, orderPayload.dump(), false, {}};
  auto order = co_await postForObject(st, directory_, std::move(newOrder), "order", &orderURL);
  if (!order) co_return order.error();
  if (orderURL.empty()) co_return Error("acme: the CA named no order URL");

  std::vector<std::string> authzs;
  if (auto list = order->find("authorizations"); list != order->end() && list->is_array())
    for (const auto& a : *list)
      if (a.is_string()) authzs.push_back(a.get<std::string>());
  // Authorizations are solved one after another, and the first failure ends the order, leaving the
  // remaining ones untried.
  for (const auto& authzURL : authzs) {
    if (auto r = co_await solveAuthorization(st, directory_, authzURL, solvers); !r)
      co_return r.error();
  }
  LogLine("[INFO] [" + namesList + "] acme: Validations succeeded; requesting certificates");

  const Duration limit =
      options_.certTimeout > Duration::zero() ? options_.certTimeout : kDefaultCertTimeout;
  std::string finalizeURL = StringField(*order, "finalize");
  if (finalizeURL.empty()) co_return Error("acme: the order names no finalize URL");
  Duration wait = options_.pollInterval;
  json finalizePayload = {{"csr", Base64URL(csrDER)}};
  SignedPost finalize{finalizeURL, finalizePayload.dump(), false, {}};
  auto finalized =
      co_await postForObject(st, directory_, std::move(finalize), "finalize", nullptr, &wait);
  if (!finalized) co_return finalized.error();
  json settled = *finalized;
  std::string status = StringField(settled, "status");
  // Some CAs issue at once and answer the finalize request with a valid order, in which case no
  // polling is needed.
  if (status == "pending" || status == "processing") {
    auto polled = co_await pollUntilSettled(st, directory_, orderURL, wait, limit, "order");
    if (!polled) co_return polled.error();
    settled = *polled;
    status = StringField(settled, "status");
  }
  if (status != "valid") {
    // The order's own error object explains the refusal better than its status, so it is preferred
    // when present.
    if (auto err = settled.find("error"); err != settled.end() && err->is_object())
      co_return ProblemError(ParseProblem(err->dump(), 0), "POST", finalizeURL);
    co_return Error("acme: the order is " + status + " after finalization");
  }
  std::string certURL = StringField(settled, "certificate");
  if (certURL.empty()) co_return Error("acme: the valid order names no certificate URL");

  SignedPost download{certURL, "", false, "application/pem-certificate-chain"};
  auto resp = co_await post(st, directory_, std::move(download));
  if (!resp) co_return resp.error();
  // A success status alone does not prove that a certificate came back, so the body is checked
  // before it is split.
  if (resp->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    co_return Error("acme: the CA's certificate at " + certURL + " is not a PEM chain");
  auto [leaf, issuer] = splitLeaf(resp->body);
  LogLine("[INFO] [" + namesList + "] Server responded with a certificate.");
  CertificateResource out;
  out.Domain = names.front();
  out.CertURL = certURL;
  out.CertStableURL = certURL;
  // With bundle the whole chain is returned, otherwise just the first certificate. The issuer part
  // below is filled either way, so with bundle it repeats the tail of the chain.
  out.Certificate = bundle ? resp->body : leaf;
  out.IssuerCertificate = issuer;
  co_return out;
}

// Signs with the account URL, so the account must be registered. The CA's reply body is not read:
// any status below 400 counts as revoked.
asio::awaitable<Result<void>> Client::RevokeCert(std::string certPEM) {
  if (directory_.revokeCert.empty()) co_return Error("acme: the CA offers no revocation");
  auto der = leafDER(certPEM);
  if (!der) co_return der.error();
  LogLine("[INFO] acme: Trying to revoke certificate");
  json revokePayload = {{"certificate", Base64URL(*der)}};
  SignedPost revoke{directory_.revokeCert, revokePayload.dump(), false, {}};
  auto resp = co_await post(*state_, directory_, std::move(revoke));
  if (!resp) co_return resp.error();
  co_return ok();
}

}  // namespace quelt::platform::acme
