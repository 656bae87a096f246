/*
 * Checks a user's own certificate and key for a domain and stores them as ca.pem and key.pem under
 * certs/<domain>. importCustomCerts runs the whole path: it decodes the base64 input, cuts out the
 * first certificate, has checkCustomCerts judge it with the key, logs the warnings and only then
 * writes. checkCustomCerts also takes a whole bundle, which it reduces to the leaf and its issuers
 * in order. storeCustomCerts does not look at the contents, so its caller must have checked the
 * pair first.
 */
#include "quelt/modules/api/custom_certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>

#include "pellory/crypto.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/net/tls_context.h"
#include "platform/openssl_ptr.h"
#include "platform/trusted_path.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::api {

using platform::Sprintf;
namespace fs = std::filesystem;

namespace {

using Owned = platform::ssl::MemoryPtr<char>;
using OwnedBytes = platform::ssl::MemoryPtr<unsigned char>;

// The domain becomes a single path component, so separators, a colon, a NUL byte and the two dot
// names are refused: "a/b" and ".." fail, while "*.example.com" passes.
bool namesOneFolder(std::string_view domain) {
  return !domain.empty() && domain != "." && domain != ".." &&
         domain.find_first_of("/\\:") == std::string_view::npos &&
         domain.find('\0') == std::string_view::npos;
}

}  // namespace

// Takes the first PEM block whatever its label, so a file that starts with its key fails as a
// malformed certificate. The block is encoded anew, which drops its PEM headers and everything
// around it.
Result<std::string> extractPEMBlock(std::string_view domain, std::string_view bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &len) != 1)
    return Error(Sprintf("could not find matching certificate for domain %s", domain));
  Owned name(rawName), header(rawHeader);
  OwnedBytes data(rawData);

  // d2i_X509 moves the pointer it is given, so it gets a copy and data keeps the start for the
  // encoding below.
  const unsigned char* p = data.get();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), X509_free);
  if (!cert) return Error("x509: malformed certificate");
  std::string host(domain);
  // 1 is a match, 0 a mismatch and a negative value an error; the last two are refused alike.
  if (X509_check_host(cert.get(), host.data(), host.size(), 0, nullptr) != 1)
    return Error(Sprintf("x509: certificate is not valid for %s", domain));

  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio(out.get(), name.get(), "", data.get(), len) <= 0)
    return Error("could not encode certificate");
  char* text = nullptr;
  // The text still belongs to the BIO, so it is copied before the BIO is freed.
  long n = BIO_get_mem_data(out.get(), &text);
  return Result<std::string>(boost::system::in_place_value,
                             std::string(text, static_cast<std::size_t>(n)));
}

// Builds a TLS server context just to see whether that succeeds, then drops it.
Result<void> matchKey(std::string_view certPem, std::string_view keyPem) {
  if (auto ctx = platform::net::ServerTlsContext(certPem, keyPem); !ctx)
    return Error::wrap("certificate and key cannot be used together - " + ctx.error().text(),
                       ctx.error());
  return platform::ok();
}

namespace {

std::string subjectOf(X509* cert) {
  char buf[256];
  // A subject too long for the buffer is cut to fit, which is enough for a warning.
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

std::string timeText(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test comes first because ASN1_TIME_to_tm reads null as the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable time";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string pemOf(X509* cert) {
  auto bio = platform::ssl::WritableBio();
  PEM_write_bio_X509(bio.get(), cert);
  return platform::ssl::BioText(bio.get());
}

// The leaf and, in order, the certificates of `given` that lead from it towards a root, each
// the issuer of the one before it. Stops past the cap: such a chain is refused anyway.
std::vector<X509*> chainFrom(X509* leaf, std::vector<X509*> given) {
  std::vector<X509*> chain{leaf};
  // The result can hold one certificate more than the cap, which is how the caller recognises a
  // chain that is too long: with a cap of 10 it would stop at 11.
  while (chain.size() <= kMaxChainCerts) {
    X509* last = chain.back();
    if (platform::ssl::SignedBy(last, last)) break;  // a root ends the chain
    auto issuer = std::find_if(given.begin(), given.end(),
                               [last](X509* c) { return platform::ssl::SignedBy(last, c); });
    if (issuer == given.end()) break;
    chain.push_back(*issuer);
    // Each certificate is used at most once, so certificates that signed each other cannot keep
    // the loop going.
    given.erase(issuer);
  }
  return chain;
}

}  // namespace

// A wrong host, an excessive size or a key that does not fit is an error; dropped or reordered
// certificates and validity dates only add warnings. The raw X509 pointers below belong to leaf
// and all, which must outlive them.
Result<CheckedCerts> checkCustomCerts(std::string_view domain, std::string_view certPem,
                                      std::string_view keyPem, std::time_t now) {
  if (certPem.size() > kMaxCertFileBytes)
    return Error(Sprintf(
        "certificate chain refused: %d bytes, more than the %d read for one (TLS peers take at "
        "most %d certificates of %d bytes together)",
        certPem.size(), kMaxCertFileBytes, kMaxChainCerts, kMaxChainBytes));
  auto block = extractPEMBlock(domain, certPem);
  if (!block) return block.error();
  auto leaf = pellory::parseCertsFromPEMBundle(*block);
  if (!leaf) return leaf.error();
  auto all = pellory::parseCertsFromPEMBundle(certPem);
  if (!all) return all.error();

  // Only the certificates that chain the leaf to its issuer are served: a bundle of other CAs
  // appended to the chain would make every handshake too big for the peer.
  X509* subject = leaf->front().get();
  std::vector<X509*> given;
  // Every copy of the leaf is left out, so a repeated leaf cannot turn up again as an issuer.
  for (const auto& c : *all)
    if (X509_cmp(c.get(), subject) != 0) given.push_back(c.get());
  const std::vector<X509*> chain = chainFrom(subject, given);
  std::size_t bytes = 0;
  // With a null output i2d_X509 only returns the DER length; a negative error result counts as 0.
  for (X509* c : chain) bytes += static_cast<std::size_t>(std::max(0, i2d_X509(c, nullptr)));
  if (chain.size() > kMaxChainCerts)
    return Error(Sprintf(
        "certificate chain refused: more than %d certificates lead to its root, more than TLS "
        "peers take",
        kMaxChainCerts));
  if (bytes > kMaxChainBytes)
    return Error(Sprintf(
        "certificate chain refused: its %d certificates hold %d bytes, more than the %d TLS "
        "peers take",
        chain.size(), bytes, kMaxChainBytes));

  CheckedCerts out;
  out.leaf = std::move(*block);
  // The sizes are compared first because std::equal has no end for the second range. When nothing
  // was dropped or moved, the caller's text is kept byte for byte.
  const bool asGiven =
      all->size() == chain.size() &&
      std::equal(chain.begin(), chain.end(), all->begin(),
                 [](X509* a, const pellory::X509Cert& b) { return X509_cmp(a, b.get()) == 0; });
  if (asGiven) {
    out.chain = std::string(certPem);
  } else {
    for (X509* c : chain) out.chain += pemOf(c);
    // The 1 stands for the leaf, which given lacks. A leaf, its issuer and two unrelated
    // certificates make given 3 and chain 2, so 3 + 1 - 2 = 2 were dropped.
    if (const std::size_t dropped = given.size() + 1 - chain.size(); dropped > 0)
      out.warnings.push_back(Sprintf(
          "left out %d certificates that do not chain the certificate to its issuer", dropped));
    // The position never moves back, so the chain must appear in the bundle in its own order, with
    // gaps allowed. For leaf, root, intermediate the scan finds the leaf at 0 and the intermediate
    // at 2, then runs off the end looking for the root.
    std::size_t at = 0;
    bool ordered = true;
    for (X509* c : chain) {
      while (at < all->size() && X509_cmp((*all)[at].get(), c) != 0) ++at;
      ordered = ordered && at < all->size();
    }
    if (!ordered)
      out.warnings.push_back(
          "certificate chain out of order: put in order, each certificate followed by its issuer");
  }
  for (X509* c : chain) {
    std::time_t at = now;
    // X509_cmp_time returns 0 for a time it cannot read, so an unreadable end date is reported as
    // expired, and an unreadable start date as not yet valid.
    if (X509_cmp_time(X509_get0_notAfter(c), &at) <= 0)
      out.warnings.push_back(
          Sprintf("certificate %s expired on %s", subjectOf(c), timeText(X509_get0_notAfter(c))));
    else if (X509_cmp_time(X509_get0_notBefore(c), &at) >= 0)
      out.warnings.push_back(Sprintf("certificate %s is not valid before %s", subjectOf(c),
                                     timeText(X509_get0_notBefore(c))));
  }
  // The key is tried against the chain as it will be served, not as it was given.
  if (auto matched = matchKey(out.chain, keyPem); !matched) return matched.error();
  return out;
}

Result<ImportedCerts> storeCustomCerts(const fs::path& configFolder, std::string_view domain,
                                       std::string_view certPem, std::string_view keyPem) {
  if (!namesOneFolder(domain))
    return Error(Sprintf("invalid domain '%s' for a certificate folder", domain));
  // The returned paths start from this relative folder, so they do not contain the configuration
  // folder.
  const fs::path relFolder = fs::path("certs") / std::string(domain);
  const fs::path folder = configFolder / relFolder;
  // Made step by step without following a link: a folder planted as a link would take the key
  // elsewhere.
  for (const auto& f : {configFolder / "certs", folder})
    if (!platform::MakeFolderNoLink(f, 0755))
      return Error(
          Sprintf("could not make directory '%s' to store certificates\n", folder.string()));
  // The pair is replaced together or not at all: a new certificate beside the old key would
  // load as neither.
  const platform::FileContent files[] = {{folder / "ca.pem", certPem, 0644},
                                         {folder / "key.pem", keyPem, 0600}};
  // Index of the file that could not be written, in the order of the array: 0 is ca.pem, 1 is
  // key.pem. It picks the error text.
  std::size_t failed = 0;
  if (auto w = platform::WriteFilesAtomic(files, &failed); !w)
    return Error::wrap(Sprintf(failed == 0 ? "failed to make copy of CA - %s\n"
                                           : "failed to make copy of key - %s\n",
                               w.error().text()),
                       w.error());
  return ImportedCerts{(relFolder / "ca.pem").string(), (relFolder / "key.pem").string()};
}

Result<ImportedCerts> importCustomCerts(const fs::path& configFolder, std::string_view domain,
                                        std::string_view certBase64, std::string_view keyBase64) {
  if (!namesOneFolder(domain))
    return Error(Sprintf("invalid domain '%s' for a certificate folder", domain));
  auto cert = platform::Base64Decode(certBase64);
  if (!cert) return Error("illegal base64 data in certificate");
  // Cut down before the check, so checkCustomCerts sees a bundle of one and a long chain in the
  // input is not refused for its length.
  auto block = extractPEMBlock(domain, *cert);
  if (!block) return block.error();
  auto key = platform::Base64Decode(keyBase64);
  if (!key) return Error("illegal base64 data in private key");
  // Only the first certificate is kept, so only it is checked and warned about.
  auto checked = checkCustomCerts(domain, *block, *key);
  if (!checked) return checked.error();
  for (const auto& w : checked->warnings) trace::Warnf("custom certificate for %s: %s", domain, w);
  return storeCustomCerts(configFolder, domain, checked->leaf, *key);
}

}  // namespace quelt::api
