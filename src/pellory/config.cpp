/*
 * Builds certificate configurations and carries a name through its life: load from storage, obtain
 * or renew, save, revoke. ManageSync and ManageAsync go through manageOne, which first tries the
 * stored certificate and then runs the obtain or renew step inline or as a job. Both paths check
 * the storage and the issuer, take a lock in the shared store, and run an attempt that looks at
 * the storage again before it orders. What the CA returns is checked against the key and the
 * request before it is saved. The rest builds the TLS server context and classifies host
 * addresses.
 */
#include "pellory/config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <random>
#include <stdexcept>

#include "pellory/cache.h"
#include "pellory/filestorage.h"
#include "pellory/keys.h"
#include "pellory/log.h"
#include "platform/ascii.h"
#include "platform/blocking.h"
#include "platform/net/host_checks.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_records.h"
#include "platform/openssl_ptr.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::pellory {

namespace json = vadrel::encoding::json;
using platform::Sprintf;

namespace {

// The pseudo-random source of the storage check, seeded from the clock.
std::mutex randMu;
// The engine is shared and each draw changes its state, so a caller holds randMu for as long as it
// uses the returned reference.
std::mt19937_64& weakRand() {
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}

// Guards the two pointers below, which NewDefault fills on its first call and the cache's callback
// reads later.
std::mutex defaultCacheMu;
std::shared_ptr<Cache> defaultCache;
ConfigPtr firstDefaultConfig;

}  // namespace

// Returns the one mutable template that New copies missing fields from. A change made through the
// reference reaches configurations built afterwards, not the fields of those already built. Clock
// and JobManager stay unset here, and New fills them in.
Config& Default() {
  static Config template_ = [] {
    Config c;
    c.RenewalWindowRatio = 1.0 / 3.0;
    c.KeySource = std::make_shared<StandardKeyGenerator>(P256);
    c.Storage = std::make_shared<FileStorage>(dataDir());
    return c;
  }();
  return template_;
}

// Fills each unset field from the template and ties the configuration to its cache. "Unset" means
// null, empty, false or zero, so a caller cannot use MustStaple = false to override a template
// that has it true, nor ask for a renewal ratio of 0.
ConfigPtr New(std::shared_ptr<Cache> cache, Config cfg) {
  if (!cache)
    throw std::logic_error("cannot make a valid config without a pointer to a certificate cache");
  const Config& d = Default();
  if (!cfg.OnDemand) cfg.OnDemand = d.OnDemand;
  if (!cfg.OnEvent) cfg.OnEvent = d.OnEvent;
  if (!cfg.KeySource) cfg.KeySource = d.KeySource;
  if (cfg.DefaultServerName.empty()) cfg.DefaultServerName = d.DefaultServerName;
  if (!cfg.MustStaple) cfg.MustStaple = d.MustStaple;
  if (!cfg.Storage) cfg.Storage = d.Storage;
  if (cfg.RenewalWindowRatio == 0) cfg.RenewalWindowRatio = d.RenewalWindowRatio;
  // The ACME issuer is the default one; until a configuration names an issuer it obtains
  // nothing.
  if (!cfg.Issuer) {
    // The template's revoker comes along only with the template's issuer. A configuration that
    // names its own issuer keeps its Revoker field as given, so the two are not mixed here.
    cfg.Issuer = d.Issuer;
    if (!cfg.Revoker) cfg.Revoker = d.Revoker;
  }
  // The template is mutable and its Storage may have been cleared, so a file store is still made
  // as the last resort.
  if (!cfg.Storage) cfg.Storage = std::make_shared<FileStorage>(dataDir());
  // The order is the configuration's own clock, then the cache's, then the system's. Following the
  // cache lets a test that gives the cache a manual clock move both together.
  if (!cfg.Clock) cfg.Clock = cache->options().Clock ? cache->options().Clock : SystemClock();
  if (!cfg.JobManager) cfg.JobManager = &Jobs();
  cfg.certCache = std::move(cache);
  return std::make_shared<Config>(std::move(cfg));
}

// Configurations made here share one cache, created on the first call. The first configuration is
// kept for good as the answer to the cache's question of which configuration a certificate belongs
// to.
ConfigPtr NewDefault() {
  std::lock_guard lock(defaultCacheMu);
  if (!defaultCache) {
    CacheOptions options;
    options.GetConfigForCert = [](const Certificate&) -> Result<ConfigPtr> {
      // This takes the same non-recursive mutex that NewDefault holds while it builds, so the
      // callback must not be called from inside that construction: it would deadlock.
      std::lock_guard l(defaultCacheMu);
      return firstDefaultConfig;
    };
    defaultCache = NewCache(std::move(options));
  }
  auto cfg = New(defaultCache, Default());
  if (!firstDefaultConfig) firstDefaultConfig = cfg;
  return cfg;
}

// A Config that did not come from New may have no Clock, hence the fallback. underLock has no such
// fallback: its retry path dereferences Clock directly.
WallTime Config::now() const {
  return Clock ? Clock->Now() : std::chrono::system_clock::now();
}

jobManager& Config::jobs() {
  return JobManager ? *JobManager : Jobs();
}

void Config::emit(const std::string& event, const std::any& data) {
  if (OnEvent) OnEvent(event, data);
}

// Part of the storage paths and of the lock name. Without an issuer it is empty, and saving and
// loading still agree because both ask here.
std::string Config::issuerKey() {
  return Issuer ? Issuer->IssuerKey() : std::string();
}

// For op "cert_acme", name "example.com" and issuer key "ca" this gives
// "cert_acme_example.com_ca". With the issuer in the key, two issuers working on the same name do
// not wait for each other.
std::string Config::lockKey(std::string_view op, std::string_view name) {
  return Sprintf("%s_%s_%s", op, name, issuerKey());
}

// Managing.

asio::awaitable<Result<void>> Config::ManageSync(std::vector<std::string> names) {
  // With on-demand issuance a name is just added to the whitelist, once, and nothing is loaded or
  // ordered now. Otherwise the names are handled in turn, and the first error ends the call with
  // the later names untouched.
  for (auto& name : names) {
    if (OnDemand) {
      if (!OnDemand->whitelistContains(name)) OnDemand->hostWhitelist.push_back(name);
      continue;
    }
    if (auto r = co_await manageOne(Context::Background(), name, false); !r) co_return r;
  }
  co_return platform::ok();
}

asio::awaitable<Result<void>> Config::ManageAsync(Context ctx, std::vector<std::string> names) {
  // Loading from storage still happens inline, so a storage error is returned from here. Obtaining
  // and renewing go to the job manager, and their failures do not reach this caller.
  for (auto& name : names) {
    if (OnDemand) {
      if (!OnDemand->whitelistContains(name)) OnDemand->hostWhitelist.push_back(name);
      continue;
    }
    if (auto r = co_await manageOne(ctx, name, true); !r) co_return r;
  }
  co_return platform::ok();
}

namespace {

// Obtaining leaves the certificate in storage only; the second call brings it from there into the
// cache. The error text tells which half failed.
asio::awaitable<Result<void>> obtainStep(ConfigPtr cfg, Context ctx, std::string name,
                                         bool interactive) {
  if (auto r = co_await cfg->ObtainCert(ctx, name, interactive); !r)
    co_return Error::wrap(Sprintf("%s: obtaining certificate: %v", name, r.error()), r.error());
  if (auto c = co_await cfg->CacheManagedCertificate(name); !c)
    co_return Error::wrap(
        Sprintf("%s: caching certificate after obtaining it: %v", name, c.error()), c.error());
  co_return platform::ok();
}

// Takes the old certificate by value, because reloadManagedCertificate needs to know which one is
// being replaced and the job may run long after the caller has returned.
asio::awaitable<Result<void>> renewStep(ConfigPtr cfg, Context ctx, std::string name,
                                        Certificate cached, bool interactive) {
  if (auto r = co_await cfg->RenewCert(ctx, name, interactive); !r)
    co_return Error::wrap(Sprintf("%s: renewing certificate: %v", name, r.error()), r.error());
  if (auto r = co_await cfg->reloadManagedCertificate(cached); !r)
    co_return Error::wrap(
        Sprintf("%s: reloading renewed certificate into memory: %v", name, r.error()), r.error());
  co_return platform::ok();
}

}  // namespace

// Decides between using, obtaining and renewing. Synchronous work is interactive and gets a single
// attempt; queued work is not and follows the retry schedule in underLock.
asio::awaitable<Result<void>> Config::manageOne(Context ctx, std::string name, bool async) {
  // The jobs below capture this pointer, which keeps the configuration alive until they have run.
  auto self = shared_from_this();
  auto cert = co_await CacheManagedCertificate(name);
  if (!cert) {
    // Only "does not exist" leads to an order. Any other error is returned, so that a storage that
    // cannot be read for a moment does not cause a new certificate to be requested.
    if (!IsNotExist(cert.error()))
      co_return Error::wrap(Sprintf("%s: caching certificate: %v", name, cert.error()),
                            cert.error());
    if (!async) co_return co_await obtainStep(self, ctx, name, true);
    jobs().Submit("obtain_" + name,
                  [self, ctx, name] { return obtainStep(self, ctx, name, false); });
    co_return platform::ok();
  }
  // The certificate is in the cache by now, so one that is due can go on being used while its
  // renewal is queued.
  if (!cert->NeedsRenewal(*this)) co_return platform::ok();
  if (!async) co_return co_await renewStep(self, ctx, name, *cert, true);
  jobs().Submit("renew_" + name,
                [self, ctx, name, c = *cert] { return renewStep(self, ctx, name, c, false); });
  co_return platform::ok();
}

// Obtaining and renewing.

asio::awaitable<Result<void>> Config::ObtainCert(Context ctx, std::string name, bool interactive) {
  // A job queued before its context ended must not start talking to the CA.
  if (ctx.Done()) co_return Canceled();
  // A cheap look before the storage check and the lock. It does not settle the matter, since
  // another holder of the lock may store the certificate in between; obtainAttempt asks again
  // under the lock.
  if (co_await storageHasCertResources(name)) co_return platform::ok();
  std::vector<std::string> names{name};
  auto issuer = co_await getPrecheckedIssuer(std::move(names), interactive);
  if (!issuer) co_return issuer.error();
  // No issuer configured counts as success with nothing obtained.
  if (!*issuer) co_return platform::ok();
  co_return co_await obtainWithIssuer(ctx, *issuer, name, interactive);
}

asio::awaitable<Result<void>> Config::RenewCert(Context ctx, std::string name, bool interactive,
                                                bool revoked) {
  // Unlike ObtainCert there is no early look at the storage: whether the renewal is still due is
  // decided in renewStored, under the lock.
  if (ctx.Done()) co_return Canceled();
  std::vector<std::string> names{name};
  auto issuer = co_await getPrecheckedIssuer(std::move(names), interactive);
  if (!issuer) co_return issuer.error();
  if (!*issuer) co_return platform::ok();
  co_return co_await renewWithIssuer(ctx, *issuer, name, interactive, revoked);
}

namespace {

// How far the CA's clock may run ahead of ours: certificate checks commonly allow a few minutes.
constexpr Duration kIssuedClockSkew = std::chrono::minutes(5);

// OpenSSL returns a newly allocated list that the smart pointer frees, or null when the
// certificate has no such extension.
SanNames sanNamesOf(X509* cert) {
  platform::ssl::GeneralNamesPtr gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  return sanNames(gens.get());
}

// A request keeps its extensions in an attribute, so they are unpacked first and the names are
// read from that stack. Without extensions the lists stay empty, and checkIssued then has no names
// to require.
SanNames sanNamesOf(const CertificateRequest& csr) {
  SanNames out;
  platform::ssl::ExtensionStackPtr exts(X509_REQ_get_extensions(csr.req.get()));
  if (!exts) return out;
  platform::ssl::GeneralNamesPtr gens(static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  return sanNames(gens.get());
}

// What the CA sent must be what was ordered before anything is stored or reported: it parses and
// belongs to the key, names every ordered name and address, is valid now, and each certificate
// of a chain that came with it is signed by the one after it (a stored certificate that does not
// load would never be obtained again; one for other names would fail every handshake of the
// site). The CA may send the leaf alone (RFC 8555 7.4.2), and a notBefore a little ahead of our
// clock is the CA's clock, not a fault.
Result<void> checkIssued(const IssuedCertificate& issued, const std::string& keyPEM,
                         const CertificateRequest& csr, WallTime now) {
  auto refused = [](const std::string& why) { return Error("issued certificate refused: " + why); };
  auto cert = makeCertificate(issued.Certificate, keyPEM);
  if (!cert) return Error::context("issued certificate is unusable", cert.error());
  auto chain = parseCertsFromPEMBundle(issued.Certificate);
  if (!chain) return Error::context("issued certificate is unusable", chain.error());
  // Borrowed from the parsed chain, which has to outlive it.
  X509* leaf = chain->front().get();

  const SanNames have = sanNamesOf(leaf), want = sanNamesOf(csr);
  // DNS names and e-mail addresses are compared without regard to ASCII case, IP addresses and
  // URIs exactly. The test goes one way: names in the certificate that were not ordered do not
  // cause a refusal.
  auto covers = [](const std::vector<std::string>& list, const std::string& name, bool nocase) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& n) {
      return nocase ? platform::AsciiIEquals(n, name) : n == name;
    });
  };
  for (const auto& n : want.dns)
    if (!covers(have.dns, n, true)) return refused(Sprintf("it does not name %s", n));
  for (const auto& n : want.ips)
    if (!covers(have.ips, n, false)) return refused(Sprintf("it does not name %s", n));
  for (const auto& n : want.emails)
    if (!covers(have.emails, n, true)) return refused(Sprintf("it does not name %s", n));
  for (const auto& n : want.uris)
    if (!covers(have.uris, n, false)) return refused(Sprintf("it does not name %s", n));

  // At 12:00 a certificate valid from 12:04 passes, as 12:05 is not before 12:04, while one valid
  // from 12:06 is refused. The expiry test below gets no such allowance.
  if (now + kIssuedClockSkew < cert->NotBefore) return refused("it is not valid yet");
  if (now > cert->NotAfter) return refused("it has expired");

  // Three certificates give the pairs (0,1) and (1,2); a break in the second pair is reported as
  // after certificate 2. A lone leaf gives no pair and passes, and nothing is checked above the
  // last certificate. The bound is written i + 1 < size so that the unsigned size is never
  // subtracted from.
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
    if (!platform::ssl::SignedBy((*chain)[i].get(), (*chain)[i + 1].get()))
      return refused(i == 0 ? std::string("the chain does not verify to the certificate's issuer")
                            : Sprintf("the chain breaks after its certificate %d", i + 1));
  }
  return platform::ok();
}

// The generator is held by the lambda's own shared pointer, so it stays alive during the blocking
// call whatever happens to cfg.KeySource meanwhile.
asio::awaitable<Result<PrivateKey>> newKey(Config& cfg) {
  auto keySource = cfg.KeySource;
  // (Lambdas that capture by value are named before a co_await: GCC 12 destroys a temporary one
  // twice.)
  auto generate = [keySource] { return keySource->GenerateKey(); };
  co_return co_await platform::RunBlocking(generate);
}

// Without a Wanted callback each name counts as wanted. The refusal is marked ErrNoRetry because
// trying again would not bring the rule back.
Result<void> stillWanted(const Config& cfg, const std::string& name) {
  if (!cfg.Wanted || cfg.Wanted(name)) return platform::ok();
  return ErrNoRetry(Error(Sprintf("[%s] not managed any more: no rule holds the name", name)));
}

// One complete try, run under the lock. On the retry schedule it starts from the top each time, so
// each try that reaches the order has a fresh key and request.
asio::awaitable<Result<void>> obtainAttempt(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                            std::string name, Context ctx) {
  // Asked in each attempt, not just once, because the rules may change while the job waits for the
  // lock or for its next retry.
  if (auto r = stillWanted(*cfg, name); !r) co_return r;
  // Another process sharing the storage may have obtained the certificate while this one waited
  // for the lock; ordering again would spend an issuance for nothing.
  if (co_await cfg->storageHasCertResources(name)) {
    Logf("[INFO][%s] Obtain: Certificate already exists in storage", name);
    co_return platform::ok();
  }
  auto key = co_await newKey(*cfg);
  if (!key) co_return key.error();
  auto keyPEM = encodePrivateKey(*key);
  if (!keyPEM) co_return keyPEM.error();
  auto csr = generateCSR(*key, {name}, cfg->MustStaple);
  if (!csr) co_return csr.error();
  auto issued = co_await issuer->Issue(ctx, *csr);
  if (issued) {
    // A refused certificate is turned into a failed issue, so it takes the same error path as a
    // failure of the CA and is never saved.
    if (auto ok = checkIssued(*issued, *keyPEM, *csr, cfg->now()); !ok) issued = ok.error();
  }
  if (!issued)
    co_return Error::wrap(Sprintf("[%s] Obtain: %v", name, issued.error()), issued.error());
  // The private key is saved in the same step as the certificate. It exists only in this coroutine
  // until then, and without it the certificate would be of no use.
  CertificateResource res{namesFromCSR(*csr), issued->Certificate, *keyPEM, issued->Metadata};
  if (auto r = co_await saveCertResource(*cfg, std::move(res)); !r)
    co_return Error::wrap(Sprintf("[%s] Obtain: saving assets: %v", name, r.error()), r.error());
  co_return platform::ok();
}

// Shared by ordinary renewal and the replacement of a revoked certificate; `force` skips the test
// of whether it is due and asks for a new key.
asio::awaitable<Result<void>> renewStored(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                          std::string name, Context ctx, bool force) {
  if (auto r = stillWanted(*cfg, name); !r) co_return r;
  auto stored = co_await loadCertResource(*cfg, name);
  if (!stored) co_return stored.error();
  // The stored certificate is judged, not the cached one that started the renewal: if another
  // instance has renewed it in the meantime, the work is already done and the caller just has to
  // reload.
  auto check = cfg->managedCertNeedsRenewal(*stored);
  if (!check.due && !force) {
    Logf("[INFO][%s] Renew: Certificate appears to have been renewed already (expires in %s)", name,
         FormatDuration(check.left));
    co_return platform::ok();
  }
  Logf("[INFO][%s] Renew: %s remaining", name, FormatDuration(check.left));
  // A revoked certificate's key may be the reason it was revoked: its replacement gets a new one.
  // (No co_await inside a conditional expression: GCC 12 destroys its temporary twice.)
  Result<PrivateKey> key = Error("no key");
  if (force) {
    key = co_await newKey(*cfg);
  } else {
    key = decodePrivateKey(stored->PrivateKeyPEM);
  }
  if (!key) co_return key.error();
  // An ordinary renewal writes back the stored key text unchanged; only a new key is encoded
  // again.
  std::string keyPEM = stored->PrivateKeyPEM;
  if (force) {
    auto encoded = encodePrivateKey(*key);
    if (!encoded) co_return encoded.error();
    keyPEM = std::move(*encoded);
  }
  auto csr = generateCSR(*key, {name}, cfg->MustStaple);
  if (!csr) co_return csr.error();
  auto issued = co_await issuer->Issue(ctx, *csr);
  if (issued) {
    if (auto ok = checkIssued(*issued, keyPEM, *csr, cfg->now()); !ok) issued = ok.error();
  }
  if (!issued)
    co_return Error::wrap(Sprintf("[%s] Renew: %v", name, issued.error()), issued.error());
  CertificateResource res{namesFromCSR(*csr), issued->Certificate, keyPEM, issued->Metadata};
  if (auto r = co_await saveCertResource(*cfg, std::move(res)); !r)
    co_return Error::wrap(Sprintf("[%s] Renew: saving assets: %v", name, r.error()), r.error());
  co_return platform::ok();
}

// Fixes `force` and so gives the signature AttemptFn needs. It is a plain function that passes on
// renewStored's awaitable, not a coroutine of its own.
asio::awaitable<Result<void>> renewAttempt(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                           std::string name, Context ctx) {
  return renewStored(std::move(cfg), std::move(issuer), std::move(name), std::move(ctx), false);
}

// A revoked certificate is replaced however long it would still be valid.
asio::awaitable<Result<void>> renewRevokedAttempt(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                                  std::string name, Context ctx) {
  return renewStored(std::move(cfg), std::move(issuer), std::move(name), std::move(ctx), true);
}

using AttemptFn = asio::awaitable<Result<void>> (*)(ConfigPtr, std::shared_ptr<Issuer>, std::string,
                                                    Context);

// Runs the attempt under the store lock of the name: once when interactive, else on the retry
// schedule. The lock is released on every way out.
asio::awaitable<Result<void>> underLock(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                        std::string name, bool interactive, Context ctx,
                                        const char* verb, AttemptFn fn) {
  // Obtaining and renewing use the same operation name, so for one name and issuer they exclude
  // each other as well.
  const std::string key = cfg->lockKey("cert_acme", name);
  // Taken before the try block: when the lock is not obtained there is nothing to release.
  if (auto r = co_await obtainLock(*cfg->Storage, key); !r) co_return r;
  Logf("[INFO][%s] %s: Lock acquired; proceeding...", name, verb);
  Result<void> result = platform::ok();
  // C++ does not allow co_await inside a catch handler. The exception is therefore parked here,
  // the lock is released after the handler, and the exception is thrown again at the end.
  std::exception_ptr thrown;
  try {
    if (interactive) {
      result = co_await fn(cfg, issuer, name, ctx);
    } else {
      // Each run uses the context the retry loop passes in, not the outer one.
      Attempt attempt = [cfg, issuer, name, fn](Context c) { return fn(cfg, issuer, name, c); };
      result = co_await doWithRetry(ctx, *cfg->Clock, attempt);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  Logf("[INFO][%s] %s: Releasing lock", name, verb);
  // A failed release is only logged, so it does not replace the outcome of the attempt, which may
  // be a certificate that is already saved.
  if (auto r = co_await releaseLock(*cfg->Storage, key); !r)
    Logf("[ERROR][%s] %s: Unable to unlock '%s': %v", name, verb, key, r.error());
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> Config::obtainWithIssuer(Context ctx,
                                                       std::shared_ptr<pellory::Issuer> issuer,
                                                       std::string name, bool interactive) {
  Logf("[INFO][%s] Obtain certificate; acquiring lock...", name);
  auto r = co_await underLock(shared_from_this(), issuer, name, interactive, ctx, "Obtain",
                              &obtainAttempt);
  // The event is sent after the lock is released, and once per call rather than once per attempt.
  // It is also sent when the attempt found the certificate already in storage.
  if (!r) co_return r;
  emit("cert_obtained", name);
  Logf("[INFO][%s] Certificate obtained successfully", name);
  co_return platform::ok();
}

asio::awaitable<Result<void>> Config::renewWithIssuer(Context ctx,
                                                      std::shared_ptr<pellory::Issuer> issuer,
                                                      std::string name, bool interactive,
                                                      bool revoked) {
  Logf("[INFO][%s] Renew certificate; acquiring lock...", name);
  // `revoked` only selects the attempt function; locking, retries and the event are the same for
  // both kinds of renewal.
  auto r = co_await underLock(shared_from_this(), issuer, name, interactive, ctx, "Renew",
                              revoked ? &renewRevokedAttempt : &renewAttempt);
  if (!r) co_return r;
  emit("cert_renewed", name);
  Logf("[INFO][%s] Certificate renewed successfully", name);
  co_return platform::ok();
}

// A stored pair that cannot be read counts as due with no time left, so it is not taken for a
// certificate that was already renewed. For an expired certificate the remaining time is negative.
Config::RenewalCheck Config::managedCertNeedsRenewal(const CertificateResource& res) {
  auto cert = makeCertificate(res.CertificatePEM, res.PrivateKeyPEM);
  if (!cert) return {true, Duration::zero()};
  return {cert->NeedsRenewal(*this), std::chrono::duration_cast<Duration>(cert->NotAfter - now())};
}

asio::awaitable<Result<std::shared_ptr<Issuer>>> Config::getPrecheckedIssuer(
    std::vector<std::string> names, bool interactive) {
  // Done before the CA is contacted: a certificate that was issued but could not be stored would
  // be lost and would have to be ordered again.
  if (auto r = co_await checkStorage(); !r)
    co_return Error::wrap(
        Sprintf("failed storage check: %v - storage is probably misconfigured", r.error()),
        r.error());
  // The pre-check is optional. The cast gives null for an issuer without it, and also when there
  // is no issuer, in which case the null is returned as a success.
  if (auto checker = std::dynamic_pointer_cast<PreChecker>(Issuer)) {
    if (auto r = co_await checker->PreCheck(names, interactive); !r) co_return r.error();
  }
  co_return Issuer;
}

// Proves that the storage works by writing 10240 random bytes under a random key, reading them
// back, comparing and deleting them. Random contents keep an old value from passing for the new
// one.
asio::awaitable<Result<void>> Config::checkStorage() {
  std::string key, contents(10240, '\0');
  {
    // The lock ends with this block, before the first co_await. A std::mutex must be unlocked by
    // the thread that locked it, and a coroutine may resume on a different one.
    std::lock_guard lock(randMu);
    auto& gen = weakRand();
    // The shift clears the top bit, so the number fits a signed 64-bit integer and the key never
    // has a minus sign: the largest draw, 2^64 - 1, becomes 2^63 - 1.
    key = Sprintf("rw_test_%d", static_cast<std::int64_t>(gen() >> 1));
    for (auto& c : contents) c = static_cast<char>(gen());
  }
  if (auto r = co_await Storage->Store(key, contents); !r) co_return r;
  auto loaded = co_await Storage->Load(key);
  Result<void> result = platform::ok();
  if (!loaded) {
    result = loaded.error();
  } else if (*loaded != contents) {
    result = Error(
        Sprintf("load yielded different value than was stored; expected %d bytes, got %d bytes of "
                "differing elements",
                contents.size(), loaded->size()));
  }
  // The test key is removed after a failed comparison too. A deletion error becomes the result
  // only when nothing failed earlier, so the first cause is kept.
  if (auto d = co_await Storage->Delete(key); !d) {
    Logf("[ERROR] Deleting test key %s from storage: %v", key, d.error());
    if (result) result = d.error();
  }
  co_return result;
}

// Certificate, key and metadata must all be there. A partial set counts as missing and is obtained
// again, since loadCertResource fails when one of the three cannot be loaded.
asio::awaitable<bool> Config::storageHasCertResources(std::string name) {
  const std::string ik = issuerKey();
  co_return co_await Storage->Exists(KeyBuilder::SiteCert(ik, name)) &&
      co_await Storage->Exists(KeyBuilder::SitePrivateKey(ik, name)) &&
      co_await Storage->Exists(KeyBuilder::SiteMeta(ik, name));
}

// Revoking.

asio::awaitable<Result<void>> Config::RevokeCert(Context ctx, std::string name, bool) {
  auto revoker = Revoker ? Revoker : Default().Revoker;
  auto res = co_await loadCertResource(*this, name);
  if (!res) co_return res.error();
  const std::string ik = issuerKey();
  if (!co_await Storage->Exists(KeyBuilder::SitePrivateKey(ik, name)))
    co_return Error(Sprintf("private key not found for %s", namesText(res->SANs)));
  if (!revoker) co_return Error("no revoker configured");
  // Revocation comes before the deletions: if it fails, the certificate and key remain in storage
  // for another try. The event follows at once, so listeners hear of the revocation even when a
  // deletion fails.
  if (auto r = co_await revoker->Revoke(ctx, *res); !r) co_return r;
  emit("cert_revoked", name);
  // With the certificate gone, storageHasCertResources already answers false, so a later obtain
  // works even if one of the next two deletions fails.
  if (auto r = co_await Storage->Delete(KeyBuilder::SiteCert(ik, name)); !r)
    co_return Error::wrap(
        Sprintf("certificate revoked, but unable to delete certificate file: %v", r.error()),
        r.error());
  if (auto r = co_await Storage->Delete(KeyBuilder::SitePrivateKey(ik, name)); !r)
    co_return Error::wrap(
        Sprintf("certificate revoked, but unable to delete private key: %v", r.error()), r.error());
  if (auto r = co_await Storage->Delete(KeyBuilder::SiteMeta(ik, name)); !r)
    co_return Error::wrap(
        Sprintf("certificate revoked, but unable to delete certificate metadata: %v", r.error()),
        r.error());
  co_return platform::ok();
}

// TLS server settings.

namespace {

// Protocol names in the form OpenSSL expects: each preceded by one length byte, so "http/1.1" is
// the byte 8 followed by its eight characters.
struct AlpnList {
  std::string wire;
};

// Takes the first protocol of the server's list that the client also offers, so the server's order
// decides. Without a common protocol the handshake goes on with no ALPN answer instead of failing.
// The chosen name points into `mine`, which must therefore outlive the handshake.
int selectServerAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                     const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* mine = static_cast<const AlpnList*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(
          &selected, outlen, reinterpret_cast<const unsigned char*>(mine->wire.data()),
          static_cast<unsigned>(mine->wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<platform::net::TlsContext> Config::TLSConfig() {
  // OpenSSL keeps a bare pointer to the protocol list. Keeping the list and the context in one
  // object, owned through the pointer handed to the result, gives them the same lifetime.
  struct Holder {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    AlpnList alpn;
  };
  auto holder = std::make_shared<Holder>();
  SSL_CTX* ctx = holder->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  platform::net::CaptureTrafficSecrets(ctx);
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1)
    return Error("tls: " + platform::ssl::LastError("setting curve preferences failed"));
  // These lists cover TLS 1.2; OpenSSL configures the TLS 1.3 suites separately. Each suite uses
  // an ephemeral key exchange and an AEAD cipher.
  const char* aesFirst =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  const char* chachaFirst =
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
  // AES-GCM is fast with processor support and slow without it, where ChaCha20 does better. The
  // order matters because the server's preference was switched on above.
  if (SSL_CTX_set_cipher_list(ctx, platform::net::CpuHasAES() ? aesFirst : chachaFirst) != 1)
    return Error("tls: " + platform::ssl::LastError("setting cipher suites failed"));
  // No "h2": the in-process servers speak HTTP/1.1 only.
  holder->alpn.wire = platform::net::AlpnWire({"http/1.1", "acme-tls/1"});
  SSL_CTX_set_alpn_select_cb(ctx, selectServerAlpn, &holder->alpn);
  platform::net::EnableOcspStapling(ctx);
  // The certificate of each handshake is chosen by the handshake's certificate callback, which
  // the TLS serving side installs on this context.
  return platform::net::TlsContext(holder, &holder->ctx);
}

// Stored certificate resources.

std::string CertificateResource::NamesKey() {
  // Sorts the member itself, so SANs is left reordered for later users. The same names in any
  // order thus give one key: b.com and a.com become "a.com,b.com".
  std::sort(SANs.begin(), SANs.end());
  std::string joined;
  for (std::size_t i = 0; i < SANs.size(); ++i) joined += (i ? "," : "") + SANs[i];
  // The suffix has 6 characters, so a shortened key is exactly 1018 + 6 = 1024 long. A key of 1024
  // characters is still kept whole.
  if (joined.size() > 1024) joined = joined.substr(0, 1018) + "_trunc";
  return joined;
}

// Writes the three entries that loadCertResource reads back. Lookups use the plain name, which
// matches because the key of a resource with a single name is that name.
asio::awaitable<Result<void>> saveCertResource(Config& cfg, CertificateResource res) {
  json::Json meta = json::Json::object();
  // Copied before NamesKey sorts the list, so the metadata keeps the order the names came in.
  // Empty fields are left out, and loading accepts their absence.
  if (!res.SANs.empty()) meta["sans"] = res.SANs;
  if (!res.IssuerData.is_null() && !(res.IssuerData.is_object() && res.IssuerData.empty()))
    meta["issuer_data"] = res.IssuerData;
  std::string metaText = json::MarshalIndent(meta, "", "\t");
  const std::string ik = cfg.issuerKey();
  const std::string site = res.NamesKey();
  std::vector<keyValue> pairs;
  pairs.push_back(keyValue{KeyBuilder::SiteCert(ik, site), res.CertificatePEM});
  pairs.push_back(keyValue{KeyBuilder::SitePrivateKey(ik, site), res.PrivateKeyPEM});
  pairs.push_back(keyValue{KeyBuilder::SiteMeta(ik, site), metaText});
  co_return co_await storeTx(*cfg.Storage, std::move(pairs));
}

// All three entries are required, and a storage error is returned unwrapped, so the caller can
// still tell what kind it is. Malformed metadata fails the load even when the certificate and key
// are fine.
asio::awaitable<Result<CertificateResource>> loadCertResource(Config& cfg, std::string name) {
  const std::string ik = cfg.issuerKey();
  auto cert = co_await cfg.Storage->Load(KeyBuilder::SiteCert(ik, name));
  if (!cert) co_return cert.error();
  auto key = co_await cfg.Storage->Load(KeyBuilder::SitePrivateKey(ik, name));
  if (!key) co_return key.error();
  auto meta = co_await cfg.Storage->Load(KeyBuilder::SiteMeta(ik, name));
  if (!meta) co_return meta.error();
  CertificateResource res;
  res.CertificatePEM = std::move(*cert);
  res.PrivateKeyPEM = std::move(*key);
  auto decoded = json::Parse(*meta);
  auto fail = [](const Error& e) {
    return Error::wrap(Sprintf("decoding certificate metadata: %v", e), e);
  };
  if (!decoded) co_return fail(decoded.error());
  if (!decoded->is_object())
    co_return fail(Error("json: cannot unmarshal into certificate metadata"));
  // A missing or null list leaves SANs empty; a list with one member that is not a string fails as
  // a whole.
  if (auto it = decoded->find("sans"); it != decoded->end() && !it->is_null()) {
    if (!it->is_array()) co_return fail(Error("json: cannot unmarshal sans into []string"));
    for (const auto& s : *it) {
      if (!s.is_string()) co_return fail(Error("json: cannot unmarshal sans into []string"));
      res.SANs.push_back(s.get<std::string>());
    }
  }
  if (auto it = decoded->find("issuer_data"); it != decoded->end()) res.IssuerData = *it;
  co_return res;
}

// Host and whitelist tests.

std::string hostOnly(std::string_view address) {
  // "[::1]:443" gives "::1". Brackets without a port, as in "[::1]", are returned unchanged.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  auto colon = address.find(':');
  // Exactly one colon marks a port: "example.com:80" gives "example.com". Two or more mean a bare
  // IPv6 address such as "::1", which has no port to cut off.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
    return std::string(address);
  return std::string(address.substr(0, colon));
}

bool isLoopback(std::string_view address) {
  std::string host = hostOnly(address);
  // hostOnly leaves the brackets on "[::1]", so they are stripped here for the IPv6 comparison.
  // The view points into `host`.
  std::string_view trimmed = host;
  while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']'))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']'))
    trimmed.remove_suffix(1);
  // The test works on text, without parsing or name lookup: whatever starts with "127." counts,
  // and "localhost" must be in lower case.
  return host == "localhost" || trimmed == "::1" || host.rfind("127.", 0) == 0;
}

// True for addresses in the private ranges. A host name gives false, as nothing is resolved, and
// so do loopback addresses.
bool isInternal(std::string_view address) {
  auto ip = platform::net::ParseIP(hostOnly(address));
  if (!ip) return false;
  if (ip->is_v4()) {
    auto b = ip->to_v4().to_bytes();
    // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 20 &
    // 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto v6 = ip->to_v6();
  if (v6.is_v4_mapped()) {
    auto b = v6.to_bytes();
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xF0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // Dropping the lowest bit matches first bytes 0xFC and 0xFD, the unique local range fc00::/7.
  // Link-local fe80:: gives 0xFE and does not match.
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

// Compares whole names without regard to ASCII case. An entry gets no wildcard treatment here, and
// an empty list contains nothing.
bool OnDemandConfig::whitelistContains(std::string_view name) const {
  return std::any_of(hostWhitelist.begin(), hostWhitelist.end(),
                     [&](const std::string& w) { return platform::AsciiIEquals(w, name); });
}

}  // namespace quelt::pellory
