// Renewing the certificate of a name: the stored key, or a new one for a revoked certificate, in a
// new request; the CA's answer checked and stored in place of the old resource.
#include "pellory/issued_check.h"
#include "pellory/locked_attempt.h"
#include "pellory/log.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

// The storage check and the issuer's own precheck run before the lock is sought, so a broken setup
// fails early. With no issuer configured there is nothing to renew with, and that counts as
// success.
asio::awaitable<Result<void>> Config::RenewCert(Context ctx, std::string name, bool interactive,
                                                bool revoked) {
  if (ctx.Done()) co_return Canceled();
  std::vector<std::string> names{name};
  auto issuer = co_await getPrecheckedIssuer(std::move(names), interactive);
  if (!issuer) co_return issuer.error();
  if (!*issuer) co_return platform::ok();
  co_return co_await renewWithIssuer(ctx, *issuer, name, interactive, revoked);
}

namespace {

// Does the work of one attempt for both kinds of renewal; `force` stands for a revoked
// certificate. The resource is loaded afresh here, inside the attempt, so a renewal finished by
// someone else in the meantime is noticed and not repeated.
asio::awaitable<Result<void>> renewStored(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                          std::string name, Context ctx, bool force) {
  if (auto r = stillWanted(*cfg, name); !r) co_return r;
  auto stored = co_await loadCertResource(*cfg, name);
  if (!stored) co_return stored.error();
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
    // An ordinary renewal keeps the stored key, so a key that does not decode ends the attempt
    // before the CA is asked.
    key = decodePrivateKey(stored->PrivateKeyPEM);
  }
  if (!key) co_return key.error();
  std::string keyPEM = stored->PrivateKeyPEM;
  if (force) {
    auto encoded = encodePrivateKey(*key);
    if (!encoded) co_return encoded.error();
    // checkIssued and the saved resource both use keyPEM, so it has to follow the key that signs
    // the request.
    keyPEM = std::move(*encoded);
  }
  auto csr = generateCSR(*key, {name}, cfg->MustStaple);
  if (!csr) co_return csr.error();
  auto issued = co_await issuer->Issue(ctx, *csr);
  if (issued) {
    // A certificate that fails the check is turned into the same error result as a refused
    // request, so the lines below handle both. The old resource is overwritten only after this
    // point and stays as it was on either failure.
    if (auto ok = checkIssued(*issued, keyPEM, *csr, cfg->now()); !ok) issued = ok.error();
  }
  if (!issued)
    co_return Error::wrap(Sprintf("[%s] Renew: %v", name, issued.error()), issued.error());
  CertificateResource res{namesFromCSR(*csr), issued->Certificate, keyPEM, issued->Metadata};
  if (auto r = co_await saveCertResource(*cfg, std::move(res)); !r)
    co_return Error::wrap(Sprintf("[%s] Renew: saving assets: %v", name, r.error()), r.error());
  co_return platform::ok();
}

// Not a coroutine itself: it moves its arguments into the frame of renewStored, which owns them
// while it runs. The extra function gives underLock a plain pointer with `force` already chosen.
asio::awaitable<Result<void>> renewAttempt(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                           std::string name, Context ctx) {
  return renewStored(std::move(cfg), std::move(issuer), std::move(name), std::move(ctx), false);
}

// A revoked certificate is replaced however long it would still be valid.
asio::awaitable<Result<void>> renewRevokedAttempt(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                                  std::string name, Context ctx) {
  return renewStored(std::move(cfg), std::move(issuer), std::move(name), std::move(ctx), true);
}

}  // namespace

// Picks the attempt by `revoked` and runs it through underLock. The event and the success message
// follow only when no error came back.
asio::awaitable<Result<void>> Config::renewWithIssuer(Context ctx,
                                                      std::shared_ptr<pellory::Issuer> issuer,
                                                      std::string name, bool interactive,
                                                      bool revoked) {
  Logf("[INFO][%s] Renew certificate; acquiring lock...", name);
  auto r = co_await underLock(shared_from_this(), issuer, name, interactive, ctx, "Renew",
                              revoked ? &renewRevokedAttempt : &renewAttempt);
  if (!r) co_return r;
  emit("cert_renewed", name);
  Logf("[INFO][%s] Certificate renewed successfully", name);
  co_return platform::ok();
}

// A resource whose certificate and key cannot be turned into a record counts as due with zero time
// left. For an expired certificate the time left is negative.
Config::RenewalCheck Config::managedCertNeedsRenewal(const CertificateResource& res) {
  auto cert = makeCertificate(res.CertificatePEM, res.PrivateKeyPEM);
  if (!cert) return {true, Duration::zero()};
  return {cert->NeedsRenewal(*this), std::chrono::duration_cast<Duration>(cert->NotAfter - now())};
}

}  // namespace quelt::pellory
