/*
 * Compares what the CA returned with the key and request it was ordered with, and stops at the
 * first mismatch with an error that names it. The PEM text is read twice: together with the key
 * for the validity dates, then as a list of X509 objects for the names and signatures.
 */
#include "pellory/issued_check.h"

#include <algorithm>

#include "pellory/certificates.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/openssl_ptr.h"

namespace quelt::pellory {

using platform::Sprintf;

namespace {

// How far the CA's clock may run ahead of ours: certificate checks commonly allow a few minutes.
constexpr Duration kIssuedClockSkew = std::chrono::minutes(5);

}  // namespace

Result<void> checkIssued(const IssuedCertificate& issued, const std::string& keyPEM,
                         const CertificateRequest& csr, WallTime now) {
  auto refused = [](const std::string& why) { return Error("issued certificate refused: " + why); };
  auto cert = makeCertificate(issued.Certificate, keyPEM);
  if (!cert) return Error::context("issued certificate is unusable", cert.error());
  auto chain = parseCertsFromPEMBundle(issued.Certificate);
  if (!chain) return Error::context("issued certificate is unusable", chain.error());
  X509* leaf = chain->front().get();

  // The comparison runs one way: each requested name must be in the leaf, but extra names there
  // are not refused.
  const SanNames have = sanNamesOf(leaf), want = sanNamesOf(csr);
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

  // At 12:00 a NotBefore of 12:05 still passes and 12:06 is refused; NotAfter gets no such
  // allowance.
  if (now + kIssuedClockSkew < cert->NotBefore) return refused("it is not valid yet");
  if (now > cert->NotAfter) return refused("it has expired");

  // A lone leaf skips this loop. With i = 1 the second certificate is not signed by the third,
  // reported as a break after certificate 2.
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
    if (!platform::ssl::SignedBy((*chain)[i].get(), (*chain)[i + 1].get()))
      return refused(i == 0 ? std::string("the chain does not verify to the certificate's issuer")
                            : Sprintf("the chain breaks after its certificate %d", i + 1));
  }
  return platform::ok();
}

}  // namespace quelt::pellory
