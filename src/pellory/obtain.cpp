// Obtaining the certificate of a name: a new key, a request for the name, the CA's answer checked
// and stored as one resource.
#include "pellory/issued_check.h"
#include "pellory/locked_attempt.h"
#include "pellory/log.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

asio::awaitable<Result<void>> Config::ObtainCert(Context ctx, std::string name, bool interactive) {
  // A job queued before its context ended must not start talking to the CA.
  if (ctx.Done()) co_return Canceled();
  // A cheap look before any lock is taken; obtainAttempt repeats it under the lock, where the
  // answer counts.
  if (co_await storageHasCertResources(name)) co_return platform::ok();
  std::vector<std::string> names{name};
  auto issuer = co_await getPrecheckedIssuer(std::move(names), interactive);
  if (!issuer) co_return issuer.error();
  // A null issuer without an error means there is nothing to do, and counts as success.
  if (!*issuer) co_return platform::ok();
  co_return co_await obtainWithIssuer(ctx, *issuer, name, interactive);
}

namespace {

// Runs under the store lock, possibly several times, so each try asks again whether the name is
// wanted and still lacks a certificate: another holder of the lock may have stored one while this
// one waited. Each try that gets past these checks makes a new key. Nothing is saved until the
// CA's answer has passed checkIssued.
asio::awaitable<Result<void>> obtainAttempt(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                            std::string name, Context ctx) {
  if (auto r = stillWanted(*cfg, name); !r) co_return r;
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
    // A refused certificate is turned into a failed issue, so both cases return through the same
    // error below.
    if (auto ok = checkIssued(*issued, *keyPEM, *csr, cfg->now()); !ok) issued = ok.error();
  }
  if (!issued)
    co_return Error::wrap(Sprintf("[%s] Obtain: %v", name, issued.error()), issued.error());
  // The names recorded are those requested in the CSR, not those read from the certificate.
  CertificateResource res{namesFromCSR(*csr), issued->Certificate, *keyPEM, issued->Metadata};
  if (auto r = co_await saveCertResource(*cfg, std::move(res)); !r)
    co_return Error::wrap(Sprintf("[%s] Obtain: saving assets: %v", name, r.error()), r.error());
  co_return platform::ok();
}

}  // namespace

asio::awaitable<Result<void>> Config::obtainWithIssuer(Context ctx,
                                                       std::shared_ptr<pellory::Issuer> issuer,
                                                       std::string name, bool interactive) {
  Logf("[INFO][%s] Obtain certificate; acquiring lock...", name);
  auto r = co_await underLock(shared_from_this(), issuer, name, interactive, ctx, "Obtain",
                              &obtainAttempt);
  // The event and the log line follow any successful attempt, including one that found the
  // certificate already stored.
  if (!r) co_return r;
  emit("cert_obtained", name);
  Logf("[INFO][%s] Certificate obtained successfully", name);
  co_return platform::ok();
}

}  // namespace quelt::pellory
