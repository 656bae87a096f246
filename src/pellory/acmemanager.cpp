/*
 * Turns a certificate request into an ACME order. Issue calls doIssue, which gets an account-bound
 * client, waits for the rate limiter unless the test CA is used, and then tries the enabled
 * challenge types one after another until an order succeeds. Clients and rate limiters sit in
 * process-wide tables keyed by CA URL and e-mail, so managers with equal settings share them. A
 * manager has to come from NewACMEManager: Issue throws without a live configuration, and storage
 * and clock are taken from it.
 */
#include "pellory/acmemanager.h"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>

#include "pellory/cache.h"
#include "pellory/log.h"
#include "pellory/ratelimiter.h"
#include "pellory/solvers.h"
#include "pellory/user.h"
#include "platform/acme/client.h"
#include "platform/async_mutex.h"
#include "platform/http/client.h"
#include "platform/net/address.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::pellory {

namespace json = vadrel::encoding::json;

namespace {

std::mutex userAgentMu;
// A function-local static is built on first use, so a call made while other statics are being
// initialized still finds a valid string.
std::string& userAgentText() {
  static std::string ua;
  return ua;
}

// Client creation, registration included, is serialized process-wide.
platform::AsyncMutex& acmeClientsMu() {
  static platform::AsyncMutex mu;
  return mu;
}
// The key is the checked directory URL followed directly by the account's e-mail. newACMEClient
// looks up and changes the table while it holds acmeClientsMu.
std::map<std::string, std::shared_ptr<platform::acme::Client>>& acmeClients() {
  static std::map<std::string, std::shared_ptr<platform::acme::Client>> table;
  return table;
}

std::shared_mutex rateLimitersMu;
std::map<std::string, std::shared_ptr<RingBufferRateLimiter>>& rateLimiters() {
  static std::map<std::string, std::shared_ptr<RingBufferRateLimiter>> table;
  return table;
}

// Picks the order of challenges.
std::mutex randomMu;
// The generator is not thread-safe, so the caller holds randomMu for each draw.
std::mt19937_64& randomSource() {
  static std::mt19937_64 rng(
      std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
  return rng;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A fresh asio context trusts no roots, so the ones added here are the whole trust store.
// Verification has to be switched on explicitly, because asio's default is to accept the peer
// unverified.
Result<platform::net::TlsContext> trustingOnly(const std::string& rootsPEM) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->add_certificate_authority(asio::buffer(rootsPEM), ec);
  if (ec) return Error("trusted roots: " + ec.message(), ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// The account as the ACME client takes it, and the registration back into the account.
platform::acme::Account clientAccount(const user& u) {
  platform::acme::Account a{u.Email, u.key, std::nullopt};
  // A null body is passed on as an empty string; marshalling it would give the text "null".
  if (u.Registration)
    a.registration = platform::acme::Registration{
        u.Registration->body.is_null() ? std::string() : json::Marshal(u.Registration->body),
        u.Registration->uri};
  return a;
}

// A body that is not valid JSON is dropped without an error, and the account then keeps just the
// URI.
AccountRegistration accountRegistration(const platform::acme::Registration& r) {
  AccountRegistration out;
  if (auto body = json::Parse(r.body); body) out.body = *body;
  out.uri = r.uri;
  return out;
}

}  // namespace

std::string UserAgent() {
  std::lock_guard lock(userAgentMu);
  return userAgentText();
}

void SetUserAgent(std::string ua) {
  std::lock_guard lock(userAgentMu);
  userAgentText() = std::move(ua);
}

// Copies the settings but not config_ and linked_, so a copy starts unlinked and Issue throws on
// it until NewACMEManager has linked it. A field added to the class must be added here too, or
// copies silently lose it.
ACMEManager::ACMEManager(const ACMEManager& o)
    : Issuer(),
      PreChecker(),
      Revoker(),
      std::enable_shared_from_this<ACMEManager>(),
      CA(o.CA),
      TestCA(o.TestCA),
      Email(o.Email),
      Agreed(o.Agreed),
      ExternalAccount(o.ExternalAccount),
      DisableHTTPChallenge(o.DisableHTTPChallenge),
      DisableTLSALPNChallenge(o.DisableTLSALPNChallenge),
      ListenHost(o.ListenHost),
      AltHTTPPort(o.AltHTTPPort),
      AltTLSALPNPort(o.AltTLSALPNPort),
      DNSProvider(o.DNSProvider),
      TrustedRootsPEM(o.TrustedRootsPEM),
      CertObtainTimeout(o.CertObtainTimeout) {}

// The environment is read once, on the first call. The reference is mutable: a change made through
// it reaches managers created afterwards, not existing ones, since NewACMEManager copies the
// values.
ACMEManager& DefaultACME() {
  static ACMEManager d = [] {
    ACMEManager m;
    m.CA = envOr("QUELT_ACME_CA", LetsEncryptProductionCA);
    m.TestCA = envOr("QUELT_ACME_TEST_CA", LetsEncryptStagingCA);
    return m;
  }();
  return d;
}

std::shared_ptr<ACMEManager> NewACMEManager(ConfigPtr cfg, const ACMEManager& tmpl) {
  if (!cfg)
    throw std::logic_error("cannot make valid ACMEManager without an associated Pellory config");
  auto m = std::make_shared<ACMEManager>(tmpl);
  const ACMEManager& d = DefaultACME();
  auto defaults = GetAccountDefaults();
  if (m->CA.empty()) m->CA = d.CA;
  if (m->TestCA.empty()) m->TestCA = d.TestCA;
  if (m->Email.empty()) m->Email = defaults.Email;
  // For the booleans false means "not set", so a template cannot switch off a default that is
  // true: with DisableHTTPChallenge true in the defaults and false in the template, the new
  // manager has true.
  if (!m->Agreed) m->Agreed = defaults.Agreed;
  if (!m->DisableHTTPChallenge) m->DisableHTTPChallenge = d.DisableHTTPChallenge;
  if (!m->DisableTLSALPNChallenge) m->DisableTLSALPNChallenge = d.DisableTLSALPNChallenge;
  if (m->ListenHost.empty()) m->ListenHost = d.ListenHost;
  if (m->AltHTTPPort == 0) m->AltHTTPPort = d.AltHTTPPort;
  if (m->AltTLSALPNPort == 0) m->AltTLSALPNPort = d.AltTLSALPNPort;
  if (!m->DNSProvider) m->DNSProvider = d.DNSProvider;
  if (m->TrustedRootsPEM.empty()) m->TrustedRootsPEM = d.TrustedRootsPEM;
  if (m->CertObtainTimeout == Duration::zero()) m->CertObtainTimeout = d.CertObtainTimeout;
  // The link is weak: the manager does not keep the configuration alive, and config() turns null
  // once its last owner is gone, although linked_ stays true.
  m->config_ = cfg;
  m->linked_ = true;
  return m;
}

std::string ACMEManager::IssuerKey() {
  return issuerKeyOfURL(CA);
}

Result<std::string> checkCAURL(std::string url) {
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse " + platform::Quote(url) + ": " + parsed.error().message());
  if (parsed->scheme() != "https") {
    std::string host = parsed->host();
    if (!isLoopback(host) && !isInternal(host))
      return Error(url + ": insecure CA URL (HTTPS required)");
  }
  // An Error can be built from a string as well, so the tag states that this string is the value.
  return Result<std::string>(boost::system::in_place_value, std::move(url));
}

// Orders under way keep their client or limiter through their own shared pointers; later look-ups
// start afresh.
void resetACMEClients() {
  acmeClients().clear();
  std::unique_lock lock(rateLimitersMu);
  rateLimiters().clear();
}

asio::awaitable<Result<void>> ACMEManager::PreCheck(std::vector<std::string> names,
                                                    bool interactive) {
  // The substring occurs in both the production and the staging host name, so the name check
  // applies to either. Names for another CA are not checked here.
  if (CA.find(kLetsEncryptAPIDomain) != std::string::npos) {
    for (const auto& name : names)
      if (!SubjectQualifiesForPublicCert(name))
        co_return Error("subject does not qualify for a Let's Encrypt certificate: " + name);
  }
  auto cfg = config();
  if (!cfg || !cfg->Storage) co_return Error("missing config pointer (must use NewACMEManager)");
  // A Result cannot be empty, so it starts as an error. A failed fetch is not returned at once
  // either: it surfaces if the prompt is run and needs the URL.
  Result<std::string> agreementURL = Error("no terms of service asked for");
  if (interactive) {
    platform::http::Client http;
    std::string dir = CA.empty() ? DefaultACME().CA : CA;
    agreementURL = co_await getAgreementURL(http, dir);
  }
  EmailPrompt prompt = [agreementURL]() -> Result<std::string> {
    if (!agreementURL) return Error::context("get Agreement URL", agreementURL.error());
    return promptUserForEmail(*agreementURL, std::cin, std::cout);
  };
  AccountChoice choice{CA, Email, Agreed};
  auto r = co_await getEmail(*cfg->Storage, choice, interactive, prompt);
  // Written back before the result is looked at, so the e-mail and agreement in the choice are
  // taken over on failure too.
  Email = choice.Email;
  Agreed = choice.Agreed;
  co_return r;
}

// The attempt counter, which doWithRetry keeps in the context, decides the route. With 0 attempts
// made the order goes straight to CA; with 1 or more it goes to the test CA first, and CA is asked
// once that has succeeded. A setup that keeps failing thus stops using up the real CA's limits.
asio::awaitable<Result<IssuedCertificate>> ACMEManager::Issue(Context ctx, CertificateRequest csr) {
  if (!linked_ || !config())
    throw std::logic_error("missing config pointer (must use NewACMEManager)");
  bool retry = ctx.Attempts() && ctx.Attempts()->load() > 0;
  auto first = co_await doIssue(ctx, csr, retry);
  if (!first) co_return first.error();
  // If both URLs are equal, the first certificate already comes from the wanted CA and no second
  // order is made.
  if (retry && first->usedTestCA && CA != TestCA) {
    auto second = co_await doIssue(ctx, csr, false);
    if (second) co_return second->cert;
    auto problem = platform::acme::FindProblem(second.error());
    // A 429 can clear with time, so it stays retryable. Other failures are marked, which makes
    // doWithRetry stop.
    if (problem && problem->HTTPStatus == 429) co_return second.error();
    co_return ErrNoRetry(second.error());
  }
  co_return first->cert;
}

asio::awaitable<Result<ACMEManager::issueResult>> ACMEManager::doIssue(Context ctx,
                                                                       CertificateRequest csr,
                                                                       bool useTestCA) {
  auto client = co_await newACMEClientWithRetry(ctx, useTestCA);
  if (!client) co_return client.error();
  bool usedTestCA = !TestCA.empty() && TestCA == client->caURL;
  std::vector<std::string> names = namesFromCSR(csr);
  // Orders at the test CA neither wait for the limiter nor use up its slots.
  if (!usedTestCA) {
    if (auto r = co_await throttle(ctx, client->caURL, names); !r) co_return r.error();
  }

  auto challenges = enabledChallenges();
  if (challenges.empty()) co_return Error("no challenge types enabled");
  auto cfg = config();
  Error last;
  // The picked type leaves the list, so each is tried at most once: with HTTP-01 and TLS-ALPN-01
  // enabled, one call makes two orders at most.
  while (!challenges.empty()) {
    std::size_t pick;
    {
      // The lock covers just the draw, so it is not held across the co_await below.
      std::lock_guard lock(randomMu);
      pick = std::uniform_int_distribution<std::size_t>(0, challenges.size() - 1)(randomSource());
    }
    std::string challenge = challenges[pick];
    challenges.erase(challenges.begin() + std::ptrdiff_t(pick));
    // Each order gets a solver set of its own: clients are shared between orders.
    auto solvers = solversFor(challenge, client->caURL);
    auto obtained = co_await client->client->ObtainForCSR(csr.der, names, true, solvers);
    if (obtained) {
      issueResult out;
      out.usedTestCA = usedTestCA;
      out.cert.Certificate = obtained->Certificate;
      // Revoke refuses a certificate whose record lacks one of these three keys or holds something
      // other than a string there, so the names must stay in step with it.
      json::Json meta = json::Json::object();
      meta["domain"] = obtained->Domain;
      meta["certUrl"] = obtained->CertURL;
      meta["certStableUrl"] = obtained->CertStableURL;
      out.cert.Metadata = std::move(meta);
      co_return out;
    }
    last = obtained.error();
    Logf("[ERROR] %s (challenge=%s remaining=%v)", last, challenge, namesText(challenges));
    if (ctx.Done()) break;
    co_await cfg->Clock->Sleep(std::chrono::seconds(2), ctx);
  }
  // The caller sees the error of the last type tried; those of earlier types are in the log.
  co_return Error::wrap(namesText(names) + " " + last.text(), last);
}

// A DNS provider replaces the other two types, whatever their flags say. The list may be empty,
// which doIssue reports as an error. Its order is fixed; the random choice happens in doIssue.
std::vector<std::string> ACMEManager::enabledChallenges() const {
  if (DNSProvider) return {std::string(platform::acme::DNS01)};
  std::vector<std::string> out;
  if (!DisableHTTPChallenge) out.emplace_back(platform::acme::HTTP01);
  if (!DisableTLSALPNChallenge) out.emplace_back(platform::acme::TLSALPN01);
  return out;
}

// Returns a map with the one solver for the type, or an empty map if the type is unknown or DNS-01
// has no provider. The two listening solvers are made anew and wrapped with the storage and CA
// URL, while the DNS provider is the manager's own object, shared by its orders.
platform::acme::Solvers ACMEManager::solversFor(std::string_view challenge,
                                                const std::string& caURL) {
  auto cfg = config();
  platform::acme::Solvers out;
  // The first positive port wins: AltHTTPPort 8080 gives 8080, and 0 falls through to HTTPPort,
  // 80.
  auto portOf = [](int alt, int pkg, int fallback) {
    return alt > 0 ? alt : pkg > 0 ? pkg : fallback;
  };
  if (challenge == platform::acme::HTTP01) {
    std::string address =
        platform::net::JoinHostPort(ListenHost, std::uint16_t(portOf(AltHTTPPort, HTTPPort, 80)));
    // shared_from_this needs a manager owned by a shared_ptr, as NewACMEManager makes it.
    auto server = std::make_shared<httpSolver>(shared_from_this(), address);
    out.emplace(std::string(challenge),
                std::make_shared<distributedSolver>(cfg->Storage, server, caURL));
  } else if (challenge == platform::acme::TLSALPN01) {
    std::string address = platform::net::JoinHostPort(
        ListenHost, std::uint16_t(portOf(AltTLSALPNPort, HTTPSPort, 443)));
    auto server = std::make_shared<tlsALPNSolver>(cfg, address);
    out.emplace(std::string(challenge),
                std::make_shared<distributedSolver>(cfg->Storage, server, caURL));
  } else if (challenge == platform::acme::DNS01 && DNSProvider) {
    out.emplace(std::string(challenge), DNSProvider);
  }
  return out;
}

asio::awaitable<Result<void>> ACMEManager::throttle(Context ctx, const std::string& caURL,
                                                    std::vector<std::string> names) {
  std::shared_ptr<RingBufferRateLimiter> limiter;
  {
    std::unique_lock lock(rateLimitersMu);
    // The first use of a key inserts a null pointer, which is filled under the same lock, so two
    // orders cannot create two limiters. The limiter keeps the clock of the manager that came
    // first.
    auto& slot = rateLimiters()[caURL + "," + Email];
    if (!slot) {
      auto cfg = config();
      slot = NewRateLimiter(RateLimitOrders, RateLimitEventsWindow,
                            cfg && cfg->Clock ? cfg->Clock : SystemClock());
    }
    // The pointer is copied out so that the wait below runs without the lock; otherwise one full
    // limiter would hold up orders for other CAs.
    limiter = slot;
  }
  Logf("[INFO]%v Waiting on rate limiter...", namesText(names));
  if (auto r = co_await limiter->Wait(ctx); !r) co_return r;
  Logf("[INFO]%v Done waiting", namesText(names));
  co_return platform::ok();
}

// Makes two attempts, each non-interactive because no one may be at a terminal. A 429 ends the
// loop at once, as another request would only add to the load. A pause cut short by the context
// returns Canceled in place of the last error.
asio::awaitable<Result<ACMEManager::acmeClient>> ACMEManager::newACMEClientWithRetry(
    Context ctx, bool useTestCA) {
  constexpr int attempts = 2;
  Error last;
  auto cfg = config();
  for (int i = 1; i <= attempts; ++i) {
    auto client = co_await newACMEClient(useTestCA, false);
    if (client) co_return client;
    last = client.error();
    if (auto problem = platform::acme::FindProblem(last); problem && problem->HTTPStatus == 429)
      co_return Error::wrap(
          "too many requests making new ACME client: " + problem->verbose + " - aborting", last);
    Logf("[ERROR] Making new ACME client: %v (attempt %d/%d)", last, i, attempts);
    if (!co_await cfg->Clock->Sleep(std::chrono::seconds(2), ctx)) co_return Canceled();
  }
  co_return last;
}

// Picks the directory, loads the account, reuses or makes the client, and registers the account if
// it has no registration yet.
asio::awaitable<Result<ACMEManager::acmeClient>> ACMEManager::newACMEClient(bool useTestCA,
                                                                            bool interactive) {
  // Held to the end, network calls included. Otherwise two orders for a new account could both
  // find no registration and register twice.
  auto guard = co_await acmeClientsMu().Lock();
  auto cfg = config();
  if (!cfg || !cfg->Storage) co_return Error("missing config pointer (must use NewACMEManager)");

  std::string dirURL;
  // The fallbacks run in order: TestCA, staging if CA is Let's Encrypt production, CA, then the
  // default CA. With TestCA empty and a private CA, a test request therefore goes to that private
  // CA itself.
  if (useTestCA) {
    dirURL = TestCA;
    if (dirURL.empty() && CA == LetsEncryptProductionCA) dirURL = LetsEncryptStagingCA;
  }
  if (dirURL.empty()) dirURL = CA;
  if (dirURL.empty()) dirURL = DefaultACME().CA;
  auto checked = checkCAURL(dirURL);
  if (!checked) co_return checked.error();
  dirURL = *checked;

  auto account = co_await getUser(*cfg->Storage, dirURL, Email);
  if (!account) co_return account.error();

  const std::string clientKey = dirURL + account->Email;
  auto& table = acmeClients();
  auto it = table.find(clientKey);
  // A client holds the key it was made with: an account that is new (its stored one gone) gets
  // a client of its own, or the registration would not belong to the key saved with it.
  if (it != table.end() && !account->Registration) {
    table.erase(it);
    it = table.end();
  }
  std::shared_ptr<platform::acme::Client> client;
  if (it != table.end()) {
    client = it->second;
  } else {
    platform::acme::Options options;
    options.directoryURL = dirURL;
    options.userAgent = "Pellory";
    if (auto ua = UserAgent(); !ua.empty()) options.userAgent += " " + ua;
    options.httpTimeout = HTTPTimeout;
    options.certTimeout = CertObtainTimeout;
    if (!TrustedRootsPEM.empty()) {
      auto tls = trustingOnly(TrustedRootsPEM);
      if (!tls) co_return tls.error();
      options.tls = *tls;
    }
    auto acct = clientAccount(*account);
    auto made = co_await platform::acme::Client::New(std::move(options), std::move(acct));
    if (!made) co_return made.error();
    client = *made;
    // Stored before registration. If registering fails, the next call that finds the account still
    // unregistered drops this entry above and starts with a new client.
    table.emplace(clientKey, client);
  }

  if (!account->Registration) {
    // The question is asked only in interactive mode; otherwise Agreed goes to the CA as it
    // stands.
    if (interactive && !Agreed) {
      auto tos = client->GetDirectory().termsOfService;
      if (!tos.empty()) Agreed = askUserAgreement(tos, std::cin, std::cout);
      if (!Agreed) co_return Error("user must agree to CA terms");
    }
    Result<platform::acme::Registration> reg = Error("unregistered");
    if (ExternalAccount) {
      platform::acme::ExternalAccountBinding eab{ExternalAccount->KeyID, ExternalAccount->HMAC};
      reg = co_await client->RegisterWithExternalAccountBinding(Agreed, std::move(eab));
    } else {
      reg = co_await client->Register(Agreed);
    }
    if (!reg) co_return reg.error();
    account->Registration = accountRegistration(*reg);
    // The CA knows the account by now, but a failed save still fails the call, so no order runs
    // under an account that was not stored.
    if (auto saved = co_await saveUser(*cfg->Storage, dirURL, *account); !saved)
      co_return Error::context("could not save user", saved.error());
  }
  // The result holds the manager as well, so it stays alive as long as the client is in use.
  co_return acmeClient{dirURL, shared_from_this(), client};
}

// Works against CA, not the test CA, and sends just the certificate. The client comes first, so
// even a call that then fails on the record may register an account.
asio::awaitable<Result<void>> ACMEManager::Revoke(Context, CertificateResource resource) {
  auto client = co_await newACMEClient(false, false);
  if (!client) co_return client.error();
  const auto& data = resource.IssuerData;
  bool record = data.is_object();
  for (const char* k : {"domain", "certUrl", "certStableUrl"}) {
    // Stops at the first bad key; without this, a valid later key would set the flag back to true
    // and hide the missing one.
    if (!record) break;
    auto it = data.find(k);
    record = it != data.end() && it->is_string();
  }
  if (!record) co_return Error("issuer data of the certificate is not an ACME certificate record");
  co_return co_await client->client->RevokeCert(resource.CertificatePEM);
}

}  // namespace quelt::pellory
