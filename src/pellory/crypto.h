// Keys, certificate bundles and certificate requests as the store and the issuer handle them:
// private keys in their PEM forms, the chain hash that keys the cache, and key generation.
#pragma once

#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/openssl_ptr.h"

namespace quelt::pellory {

using PrivateKey = platform::ssl::SharedPkey;
using X509Cert = std::shared_ptr<X509>;

// ECDSA as "EC PRIVATE KEY" (SEC 1), RSA as "RSA PRIVATE KEY" (PKCS #1), Ed25519 as
// "ED25519 PRIVATE KEY" (PKCS #8).
Result<std::string> encodePrivateKey(const PrivateKey& key);
// The first PEM block as a PKCS #1, PKCS #8 or SEC 1 key.
Result<PrivateKey> decodePrivateKey(std::string_view pem);

// Every "CERTIFICATE" block of the bundle, in order; other blocks are skipped.
Result<std::vector<X509Cert>> parseCertsFromPEMBundle(std::string_view bundle);

std::string derOf(X509* cert);

// SHA-256 over the DER certificates in order, 64 lower-case hexadecimal digits.
std::string hashCertificateChain(const std::vector<std::string>& derChain);

// A certificate request and its DER form.
struct CertificateRequest {
  std::shared_ptr<X509_REQ> req;
  std::string der;
};

// The names of a subject-alternative-name list by kind.
struct SanNames {
  std::vector<std::string> dns, emails, ips, uris;
};
SanNames sanNames(const GENERAL_NAMES* gens);
// The subject-alternative names of a certificate, and those a request asks for.
SanNames sanNamesOf(X509* cert);
SanNames sanNamesOf(const CertificateRequest& csr);

// DNS names, then e-mail addresses, IP addresses and URIs as text.
std::vector<std::string> namesFromCSR(const CertificateRequest& csr);

// A request for `names` signed with `key` (subject empty); with `mustStaple` it carries the TLS
// Feature extension that asks for OCSP stapling.
Result<CertificateRequest> generateCSR(const PrivateKey& key, const std::vector<std::string>& names,
                                       bool mustStaple);

using KeyType = std::string;
inline const KeyType P256 = "p256";
inline const KeyType P384 = "p384";
inline const KeyType ED25519 = "ed25519";
inline const KeyType RSA2048 = "rsa2048";
inline const KeyType RSA4096 = "rsa4096";
inline const KeyType RSA8192 = "rsa8192";

class KeyGenerator {
 public:
  virtual ~KeyGenerator() = default;
  // Blocking (RSA keys take long): call it from the blocking pool.
  virtual Result<PrivateKey> GenerateKey() = 0;
};

class StandardKeyGenerator : public KeyGenerator {
 public:
  explicit StandardKeyGenerator(KeyType type = P256) : Type(std::move(type)) {}
  Result<PrivateKey> GenerateKey() override;
  KeyType Type;
};

}  // namespace quelt::pellory
