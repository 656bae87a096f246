// The certificate of each TLS handshake: the TLS-ALPN-01 challenge answer, or a cached
// certificate by exact name, wildcard or the connection's local address. The choice is awaited
// by the TLS server while the handshake is suspended, so store reads never block a shard.
#include <boost/asio/co_spawn.hpp>
#include <map>
#include <mutex>

#include "pellory/acmemanager.h"
#include "pellory/cache.h"
#include "pellory/config.h"
#include "pellory/log.h"
#include "pellory/ocsp.h"
#include "pellory/solvers.h"
#include "platform/acme/challenge.h"
#include "platform/ascii.h"
#include "platform/net/tls_context.h"
#include "platform/openssl_ptr.h"
#include "platform/task_end.h"

namespace quelt::pellory {

namespace {

// Picks the certificate for a TLS connection and installs it in the SSL object. TLSServerSettings
// builds a getter that reaches the Config through a weak pointer, and Chooser wraps it in choose,
// whose callback runs UseCertificate once the awaited choice is made. GetCertificate answers
// acme-tls/1 clients from the cache or the store and sends the others to getCertDuringHandshake,
// which tries the cache, then, with OnDemand set, the store, and last an issuance. Obtains and
// renewals share one process-wide table of names: the first task claims a name, later ones sleep
// on its signal and then look the certificate up again.
constexpr std::string_view kACMETLS1 = "acme-tls/1";
constexpr Duration kOnDemandTimeout = std::chrono::seconds(90);

// Names an on-demand obtain or renewal is working on; others wait for it to end.
std::mutex obtainCertWaitChansMu;
// The reference is to be used only with obtainCertWaitChansMu held. The table is keyed by name
// alone, so obtains and renewals of one name exclude each other, even between two Config objects.
std::map<std::string, Context>& obtainCertWaitChans() {
  static std::map<std::string, Context> table;
  return table;
}

std::string hostOfAddress(const std::string& address) {
  return hostOnly(address);
}

std::vector<std::string> splitLabels(std::string_view name) {
  std::vector<std::string> labels;
  for (;;) {
    auto dot = name.find('.');
    labels.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    name.remove_prefix(dot + 1);
  }
}

std::string joinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? "." : "") + labels[i];
  return out;
}

asio::awaitable<Result<Certificate>> configGone() {
  co_return Error("certificate manager configuration is gone");
}

// A context that ends after `limit`, or when the returned context is cancelled.
Context withTimeout(const ClockPtr& clock, Duration limit) {
  Context ctx = Context::WithCancel();
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine frame; captures would dangle once withTimeout returns and the closure is gone.
  auto sleeper = [](ClockPtr clock, Duration limit, Context ctx) -> asio::awaitable<void> {
    co_await clock->Sleep(limit, ctx);
    ctx.Cancel();
  };
  asio::co_spawn(BackgroundExecutor(), sleeper(clock, limit, ctx),
                 platform::LogTaskEnd("certificates", "handshake timeout"));
  return ctx;
}

// The signal of the task working on `name`, and whether another task already is (else this
// one now is, and ends the signal when done).
std::pair<Context, bool> claimName(const std::string& name) {
  // Lookup and insertion happen under one lock, so two handshakes for the same name cannot both
  // become its worker.
  std::lock_guard lock(obtainCertWaitChansMu);
  auto it = obtainCertWaitChans().find(name);
  if (it != obtainCertWaitChans().end()) return {it->second, true};
  Context signal = Context::WithCancel();
  obtainCertWaitChans().emplace(name, signal);
  return {signal, false};
}

// Waits until `signal` ends.
asio::awaitable<void> waitFor(const ClockPtr& clock, Context signal) {
  while (!signal.Done()) co_await clock->Sleep(std::chrono::hours(24), signal);
}

}  // namespace

std::string NormalizedName(std::string_view name) {
  return platform::AsciiLower(std::string(platform::TrimSpace(name)));
}

Result<void> UseCertificate(SSL* ssl, const Certificate& cert) {
  if (!cert.Tls.Leaf || !cert.Tls.Key) return Error("tls: certificate without key");
  // The certificate goes in first: OpenSSL then checks the key against it and fails the second
  // call when the two do not belong together.
  if (SSL_use_certificate(ssl, cert.Tls.Leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, cert.Tls.Key.get()) != 1)
    return Error("tls: " + platform::ssl::LastError("using certificate failed"));
  // Chain[0] is the leaf already set above, so a chain of one element adds nothing here.
  for (std::size_t i = 1; i < cert.Tls.Chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert.Tls.Chain[i].data());
    platform::ssl::X509Ptr extra(
        d2i_X509(nullptr, &p, static_cast<long>(cert.Tls.Chain[i].size())));
    if (!extra || SSL_add0_chain_cert(ssl, extra.get()) != 1)
      return Error("tls: " + platform::ssl::LastError("adding chain certificate failed"));
    extra.release();  // the connection owns it now
  }
  platform::net::SetOcspStaple(ssl, cert.Tls.OCSPStaple);
  return platform::ok();
}

namespace {

asio::awaitable<Result<platform::http::TlsSelection>> choose(platform::net::TlsContext settings,
                                                             GetCertificateFunc get,
                                                             ClientHello hello) {
  auto cert = co_await get(std::move(hello));
  if (!cert) co_return cert.error();
  // The callback runs after this coroutine has returned, so it shares ownership of the certificate
  // instead of pointing into the frame.
  auto chosen = std::make_shared<Certificate>(std::move(*cert));
  co_return platform::http::TlsSelection{
      std::move(settings), [chosen](SSL* ssl) { return UseCertificate(ssl, *chosen); }};
}

asio::awaitable<Result<Certificate>> getWith(ConfigPtr cfg, ClientHello hello) {
  co_return co_await cfg->GetCertificate(std::move(hello));
}

}  // namespace

platform::http::TlsChooser TLSServerConfig::Chooser() const {
  return [settings = Settings, get = GetCertificate](ClientHello hello) {
    return choose(settings, get, std::move(hello));
  };
}

Result<TLSServerConfig> Config::TLSServerSettings() {
  auto settings = TLSConfig();
  if (!settings) return settings.error();
  // The server's settings do not keep the Config alive; once it is destroyed, a new handshake gets
  // the error of configGone.
  std::weak_ptr<Config> weak = weak_from_this();
  // A plain lambda, not a coroutine: the captured pointer is used before it returns, and getWith
  // owns its arguments, so the awaitable does not depend on the closure.
  auto get = [weak](ClientHello hello) -> asio::awaitable<Result<Certificate>> {
    auto self = weak.lock();
    if (!self) return configGone();
    return getWith(std::move(self), std::move(hello));
  };
  return TLSServerConfig{*settings, std::move(get)};
}

asio::awaitable<Result<Certificate>> Config::GetCertificate(ClientHello hello) {
  auto self = shared_from_this();
  emit("tls_handshake_started", hello);
  // A client offering acme-tls/1 gets a challenge certificate or an error, never an ordinary
  // certificate. The cache is asked first; the store covers challenges whose certificate is not in
  // this cache.
  for (const auto& proto : hello.alpnProtocols) {
    if (proto != kACMETLS1) continue;
    if (auto challenge = TLSALPNChallengeCert(*certCache, hello.serverName)) {
      Logf("[INFO][%s] Served key authentication certificate (TLS-ALPN challenge)",
           hello.serverName);
      co_return *challenge;
    }
    auto stored = co_await tryDistributedChallengeSolver(hello);
    if (!stored) {
      Logf("[ERROR][%s] TLS-ALPN challenge: %v", hello.serverName, stored.error());
    } else if (*stored) {
      Logf("[INFO][%s] Served key authentication certificate (distributed TLS-ALPN challenge)",
           hello.serverName);
      co_return **stored;
    }
    co_return Error(platform::Sprintf(
        "no certificate to complete TLS-ALPN challenge for SNI name: %s", hello.serverName));
  }
  auto cert = co_await getCertDuringHandshake(hello, true, true);
  if (cert) emit("tls_handshake_completed", hello);
  co_return cert;
}

// There are three outcomes: a certificate, an empty optional when the issuer is not an ACMEManager
// or the key does not exist, and an error when the record cannot be read, decoded or turned into a
// certificate. The certificate is built anew from the stored Domain and KeyAuth.
asio::awaitable<Result<std::optional<Certificate>>> Config::tryDistributedChallengeSolver(
    const ClientHello& hello) {
  auto* am = dynamic_cast<ACMEManager*>(Issuer.get());
  if (!am) co_return std::optional<Certificate>();
  const std::string key = challengeTokensKey(am->CA, hello.serverName);
  auto text = co_await Storage->Load(key);
  if (!text) {
    if (IsNotExist(text.error())) co_return std::optional<Certificate>();
    co_return Error::wrap(
        platform::Sprintf("opening distributed challenge token file %s: %v", key, text.error()),
        text.error());
  }
  auto info = decodeChallengeInfo(*text);
  if (!info)
    co_return Error::wrap(
        platform::Sprintf("decoding challenge token file %s (corrupted?): %v", key, info.error()),
        info.error());
  auto made = platform::acme::TLSALPN01ChallengeCert(info->Domain, info->KeyAuth);
  if (!made)
    co_return Error::wrap(
        platform::Sprintf("making TLS-ALPN challenge certificate: %v", made.error()), made.error());
  if (made->der.empty() || !made->key)
    co_return Error("got nil TLS-ALPN challenge certificate but no error");
  Certificate cert;
  cert.Tls.Chain = {made->der};
  cert.Tls.Key = made->key;
  const auto* p = reinterpret_cast<const unsigned char*>(made->der.data());
  cert.Tls.Leaf = X509Cert(d2i_X509(nullptr, &p, long(made->der.size())), X509_free);
  cert.Names = {info->Domain};
  co_return std::optional<Certificate>(std::move(cert));
}

// Without CertSelection, takes the first match that has not expired, or simply the first match if
// all have: an expired certificate is preferred to none. With CertSelection, its choice is final,
// and if nothing matches the name it is offered the whole cache.
std::optional<Certificate> Config::selectCert(const ClientHello& hello, const std::string& name) {
  auto candidates = certCache->getAllMatchingCerts(name);
  if (candidates.empty()) {
    if (!CertSelection) return std::nullopt;
    candidates = certCache->getAllCerts();
  }
  if (CertSelection) {
    auto picked = CertSelection(hello, candidates);
    if (!picked) return std::nullopt;
    return *picked;
  }
  const WallTime t = now();
  for (const auto& c : candidates)
    if (c.NotAfter > t) return c;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

// In a Choice, the second value says that the certificate fits the request, the third that it is
// only the DefaultServerName fallback. That fallback is considered just for clients sending no
// server name; an unmatched name yields an empty Choice.
Config::Choice Config::getCertificate(const ClientHello& hello) {
  const std::string name = NormalizedName(hello.serverName);
  if (!name.empty()) {
    if (auto c = selectCert(hello, name)) return {std::move(c), true, false};
    std::vector<std::string> labels = splitLabels(name);
    // Labels are replaced from the left and stay replaced: for a.b.com the loop tries *.b.com,
    // *.*.com and *.*.*.
    for (auto& label : labels) {
      label = "*";
      if (auto c = selectCert(hello, joinLabels(labels))) return {std::move(c), true, false};
    }
    // The cache's own keys are chain hashes: only a client sending one is served this way.
    if (auto c = certCache->getByHash(name)) return {std::move(c), true, false};
    return {};
  }
  if (!hello.localAddr.empty())
    if (auto c = selectCert(hello, hostOfAddress(hello.localAddr)))
      return {std::move(c), true, false};
  if (!DefaultServerName.empty())
    if (auto c = selectCert(hello, NormalizedName(DefaultServerName)))
      return {std::move(c), false, true};
  return {};
}

// The load flag allows reading the store, the obtain flag allows issuing. Callers that come back
// here after an obtain or renewal pass false for obtain, so a certificate still absent ends in an
// error or the default, not in another obtain.
asio::awaitable<Result<Certificate>> Config::getCertDuringHandshake(ClientHello hello, bool load,
                                                                    bool obtain) {
  auto self = shared_from_this();
  Choice choice = getCertificate(hello);
  if (choice.matched) co_return *choice.cert;
  std::string name = NormalizedName(hello.serverName);
  if (name.empty() && !hello.localAddr.empty()) name = hostOfAddress(hello.localAddr);
  if (OnDemand && load) {
    auto loaded = co_await CacheManagedCertificate(name);
    if (loaded) {
      auto maintained = co_await handshakeMaintenance(hello, *loaded);
      if (!maintained) {
        // Failed maintenance does not fail the handshake; the certificate just loaded is served as
        // it is.
        Logf("[ERROR] Maintaining newly-loaded certificate for %s: %v", name, maintained.error());
        co_return *loaded;
      }
      co_return *maintained;
    }
    if (obtain) {
      if (auto ok = co_await checkIfCertShouldBeObtained(name); !ok) co_return ok.error();
      co_return co_await obtainOnDemandCertificate(hello, name);
    }
  }
  if (!choice.defaulted || !choice.cert)
    co_return Error(platform::Sprintf("no certificate available for '%s'", name));
  co_return *choice.cert;
}

// On-demand issuance: not configured by this program, offered for configurations that set it.

asio::awaitable<Result<void>> Config::checkIfCertShouldBeObtained(std::string name) {
  if (!OnDemand) co_return Error("not configured for on-demand certificate issuance");
  if (!SubjectQualifiesForCert(name))
    co_return Error(platform::Sprintf("subject name does not qualify for certificate: %s", name));
  // DecisionFunc, when set, decides alone and the whitelist is not consulted. Without it, an empty
  // whitelist admits each qualifying name.
  if (OnDemand->DecisionFunc) co_return OnDemand->DecisionFunc(name);
  if (!OnDemand->hostWhitelist.empty() && !OnDemand->whitelistContains(name))
    co_return Error(platform::Sprintf("certificate for '%s' is not managed", name));
  co_return platform::ok();
}

asio::awaitable<Result<Certificate>> Config::obtainOnDemandCertificate(ClientHello hello,
                                                                       std::string name) {
  auto self = shared_from_this();
  auto claim = claimName(name);
  Context signal = claim.first;
  if (claim.second) {
    co_await waitFor(Clock, signal);
    co_return co_await getCertDuringHandshake(std::move(hello), true, false);
  }
  Logf("[INFO] Obtaining new certificate for %s", name);
  Context limit = withTimeout(Clock, kOnDemandTimeout);
  auto obtained = co_await ObtainCert(limit, name, false);
  // Ends the timer coroutine now instead of after the rest of the 90 seconds.
  limit.Cancel();
  {
    // The entry goes before the signal ends: in the other order, a handshake arriving in between
    // would find a finished signal and not start work of its own. The block releases the mutex
    // before the next co_await.
    std::lock_guard lock(obtainCertWaitChansMu);
    obtainCertWaitChans().erase(name);
  }
  signal.Cancel();
  if (!obtained) co_return obtained.error();
  co_return co_await getCertDuringHandshake(std::move(hello), true, false);
}

asio::awaitable<Result<Certificate>> Config::handshakeMaintenance(ClientHello hello,
                                                                  Certificate cert) {
  if (currentlyInRenewalWindow(cert.NotBefore, cert.NotAfter, RenewalWindowRatio, now())) {
    Logf("[INFO] Certificate for %v expires in %s; attempting renewal", namesText(cert.Names),
         FormatDuration(cert.NotAfter - now()));
    co_return co_await renewDynamicCertificate(std::move(hello), std::move(cert));
  }
  // Past the midpoint of the OCSP response's validity a new one is fetched: with ThisUpdate at 0 h
  // and NextUpdate at 96 h, that is after 48 h. A failure is just logged and the certificate still
  // served.
  if (cert.ocsp &&
      now() > cert.ocsp->ThisUpdate + (cert.ocsp->NextUpdate - cert.ocsp->ThisUpdate) / 2) {
    Certificate old = cert;
    if (auto r = co_await stapleOCSP(*Storage, cert, std::nullopt, now()); !r)
      Logf("[ERROR] Getting OCSP for %s: %v", hello.serverName, r.error());
    certCache->replaceCertificate(old, cert);
  }
  co_return cert;
}

asio::awaitable<Result<Certificate>> Config::renewDynamicCertificate(ClientHello hello,
                                                                     Certificate cert) {
  auto self = shared_from_this();
  std::string name = NormalizedName(hello.serverName);
  if (name.empty() && !hello.localAddr.empty()) name = hostOfAddress(hello.localAddr);
  auto claim = claimName(name);
  Context signal = claim.first;
  if (claim.second) {
    co_await waitFor(Clock, signal);
    co_return co_await getCertDuringHandshake(std::move(hello), true, false);
  }
  // Each path out after a won claim has to call this, or the waiters for this name would sleep on.
  // It captures locals by reference, so it is to be used only within this coroutine.
  auto done = [&] {
    std::lock_guard lock(obtainCertWaitChansMu);
    obtainCertWaitChans().erase(name);
    signal.Cancel();
  };
  if (auto ok = co_await checkIfCertShouldBeObtained(name); !ok) {
    {
      auto lock = certCache->writeLock();
      certCache->removeCertificateLocked(cert);
    }
    done();
    co_return ok.error();
  }
  Logf("[INFO] Renewing certificate for %s", name);
  Context limit = withTimeout(Clock, kOnDemandTimeout);
  auto renewed = co_await RenewCert(limit, name, false);
  limit.Cancel();
  if (!renewed) {
    done();
    co_return renewed.error();
  }
  // The cache gets the new certificate before done() wakes the waiters, so their lookup can match
  // it. If loading fails, the old certificate is not replaced and the error is only logged.
  auto fresh = co_await loadManagedCertificate(name);
  if (!fresh)
    Logf("[ERROR] loading renewed certificate for %s: %v", name, fresh.error());
  else
    certCache->replaceCertificate(cert, std::move(*fresh));
  done();
  co_return co_await getCertDuringHandshake(std::move(hello), true, false);
}

}  // namespace quelt::pellory
