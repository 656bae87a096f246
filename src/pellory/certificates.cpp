/*
 * Turns PEM or DER certificates into cache records and decides when they are due and which names
 * may have one. makeCertificate parses and pairs chain and key, then fillCertFromLeaf reads names,
 * validity and metadata from the first certificate with the OpenSSL helpers. The chain must
 * therefore come leaf first. An unreadable date becomes the zero time, which the renewal check
 * treats as never due.
 */
#include "pellory/certificates.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "pellory/config.h"
#include "platform/ascii.h"
#include "platform/net/host_checks.h"
#include "platform/openssl_ptr.h"

namespace quelt::pellory {

namespace ssl = platform::ssl;

namespace {

WallTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return WallTime();
  std::int64_t secs = ::timegm(&tm);
  // Beyond what a time_point holds (certificates "valid until 9999"): the latest it can.
  constexpr std::int64_t kLimit = 9'000'000'000;
  // The end of the year 9999 is 253,402,300,799 seconds, while a 64-bit count of nanoseconds ends
  // near 9.22 billion seconds, so converting it would overflow.
  if (secs > kLimit) return WallTime::max();
  return WallTime(std::chrono::seconds(secs));
}

std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  unsigned char* raw = nullptr;
  int n = ASN1_STRING_to_UTF8(&raw, data);
  // OpenSSL allocates the text, so it gets an owner before the length check and is freed on both
  // paths.
  ssl::MemoryPtr<unsigned char> utf8(raw);
  if (n < 0) return {};
  return std::string(reinterpret_cast<char*>(utf8.get()), static_cast<std::size_t>(n));
}

std::string subjectText(X509* cert) {
  auto bio = ssl::WritableBio();
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  return ssl::BioText(bio.get());
}

// The serial number in decimal, or empty text if the conversion fails.
std::string serialText(X509* cert) {
  ssl::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  ssl::MemoryPtr<char> dec(BN_bn2dec(bn.get()));
  return dec ? dec.get() : "";
}

std::string keyAlgorithm(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  switch (key ? EVP_PKEY_get_base_id(key) : 0) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    case EVP_PKEY_DSA:
      return "DSA";
    default:
      return "UnknownPublicKeyAlgorithm";
  }
}

}  // namespace

bool CertMetadata::HasTag(std::string_view tag) const {
  return std::find(Tags.begin(), Tags.end(), tag) != Tags.end();
}

bool Certificate::NeedsRenewal(const Config& cfg) const {
  return currentlyInRenewalWindow(NotBefore, NotAfter, cfg.RenewalWindowRatio, cfg.now());
}

// `cert` is written only after the last check, so a failure leaves it unchanged. The common name
// goes first, followed by DNS names, IP addresses, emails and URIs; this order matters because
// Config loads from the store by Names.front(). With common name "a.com" and alternative names
// "a.com" and "b.com", the result is "a.com", "b.com". Staple, tags and the managed flag are not
// set here.
Result<void> fillCertFromLeaf(Certificate& cert, TLSCertificate tls) {
  if (tls.Chain.empty()) return Error("certificate is empty");
  // d2i_X509 advances the pointer it is given, so it works on a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(tls.Chain.front().data());
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(tls.Chain.front().size()));
  if (!raw) return Error("x509: " + ssl::LastError("malformed certificate"));
  X509Cert leaf(raw, X509_free);
  tls.Leaf = leaf;

  std::vector<std::string> names;
  const std::string cn = commonName(leaf.get());
  if (!cn.empty()) names.push_back(platform::AsciiLower(cn));
  SanNames san = sanNamesOf(leaf.get());
  for (auto* list : {&san.dns, &san.ips, &san.emails})
    for (const auto& n : *list)
      if (n != cn) names.push_back(platform::AsciiLower(n));
  // URIs keep their case, since their paths can be case-sensitive.
  for (const auto& n : san.uris)
    if (n != cn) names.push_back(n);
  // A record without names could not be found through the cache's name index.
  if (names.empty()) return Error("certificate has no names");

  cert.Names = std::move(names);
  cert.hash = hashCertificateChain(tls.Chain);
  cert.NotBefore = asn1Time(X509_get0_notBefore(leaf.get()));
  cert.NotAfter = asn1Time(X509_get0_notAfter(leaf.get()));
  cert.Metadata.Subject = subjectText(leaf.get());
  cert.Metadata.SerialNumber = serialText(leaf.get());
  cert.Metadata.PublicKeyAlgorithm = keyAlgorithm(leaf.get());
  cert.Tls = std::move(tls);
  return platform::ok();
}

Result<Certificate> makeCertificate(std::string_view certPEM, std::string_view keyPEM) {
  auto chain = parseCertsFromPEMBundle(certPEM);
  if (!chain) return Error::context("tls", chain.error());
  auto key = decodePrivateKey(keyPEM);
  if (!key) return Error::context("tls", key.error());
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    // OpenSSL keeps errors in a queue for each thread; left there, this mismatch could show up in
    // the message of a later, unrelated failure.
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  TLSCertificate tls;
  for (const auto& c : *chain) tls.Chain.push_back(derOf(c.get()));
  tls.Key = *key;
  Certificate cert;
  if (auto r = fillCertFromLeaf(cert, std::move(tls)); !r) return r.error();
  return cert;
}

// With a lifetime of 90 days and ratio 0, the window is the last 30 days, so the certificate is
// due after day 60. The comparison is strict: at exactly day 60 the answer is still false.
bool currentlyInRenewalWindow(WallTime notBefore, WallTime notAfter, double ratio, WallTime now) {
  if (notAfter == WallTime()) return false;
  if (ratio == 0) ratio = 1.0 / 3.0;
  auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(notAfter - notBefore);
  auto window = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(lifetime.count()) * ratio));
  return now > notAfter - std::chrono::duration_cast<WallTime::duration>(window);
}

// A star may only be the whole first label: "*.a.com" passes, while "*", "*a.com", "a.*.com" and
// "*.*.com" fail. The first check also guarantees that front() and back() have a character to
// read.
bool SubjectQualifiesForCert(std::string_view subject) {
  if (platform::TrimSpace(subject).empty()) return false;
  if (subject.front() == '.' || subject.back() == '.') return false;
  auto star = subject.find('*');
  if (star != std::string_view::npos && !(subject.substr(0, 2) == "*." && star == 0 &&
                                          subject.find('*', 1) == std::string_view::npos))
    return false;
  return subject.find_first_of(std::string_view("()[]{}<> \t\n\"\\!@#$%^&|;'+=")) ==
         std::string_view::npos;
}

// Adds the limits for public names: no localhost, nothing under .localhost or .local in any letter
// case, and no IP addresses. "printer.local" fails, but "mylocal" passes because the suffix
// includes the dot.
bool SubjectQualifiesForPublicCert(std::string_view subject) {
  if (!SubjectQualifiesForCert(subject)) return false;
  std::string lower = platform::AsciiLower(subject);
  auto endsWith = [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  if (lower == "localhost" || endsWith(".localhost") || endsWith(".local")) return false;
  if (std::count(subject.begin(), subject.end(), '*') > 1) return false;
  if (subject.find('*') != std::string_view::npos &&
      !(subject.size() > 2 && subject.substr(0, 2) == "*."))
    return false;
  return !platform::net::ParseIP(subject).has_value();
}

}  // namespace quelt::pellory
