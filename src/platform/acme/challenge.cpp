/*
 * Makes and reads the material of ACME challenges: the key authorization string and the
 * self-signed certificate that answers tls-alpn-01. TLSALPN01ChallengeCert puts a digest into the
 * certificate and ACMEIdentifierDigest takes it out again, both naming the extension through the
 * one object from acmeIdentifierObject. The failures reported here carry OpenSSL's last error
 * text, added by sslError.
 */
#include "platform/acme/challenge.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace quelt::platform::acme {

namespace {

constexpr const char* kAcmeIdentifierOID = "1.3.6.1.5.5.7.1.31";

Error sslError(std::string_view what) {
  return Error("acme: " + std::string(what) + ": " + ssl::LastError());
}

// Built on first use and shared from then on; callers borrow the pointer and must not free it. The
// 1 limits the lookup to dotted notation.
ASN1_OBJECT* acmeIdentifierObject() {
  static ASN1_OBJECT* obj = OBJ_txt2obj(kAcmeIdentifierOID, 1);
  return obj;
}

Result<ssl::SharedPkey> newP256Key() {
  ssl::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generating challenge key");
  return ssl::Share(std::move(key));
}

}  // namespace

std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out += '.';
  out += thumbprint;
  return out;
}

Result<ChallengeCertificate> TLSALPN01ChallengeCert(std::string_view domain,
                                                    std::string_view keyAuth) {
  auto key = newP256Key();
  if (!key) return key.error();
  ssl::X509Ptr cert(X509_new());
  if (!cert) return sslError("making challenge certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit set, DER would need a leading zero byte to keep the number positive; clearing
  // it holds the serial to 16 bytes.
  serial[0] &= 0x7f;
  ssl::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Backdated by an hour, so that a peer whose clock runs a little behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key->get());

  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(domain), ec);
  std::string san = ec ? "DNS:" + std::string(domain) : "IP:" + ip.to_string();
  ssl::X509ExtensionPtr sanExt(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!sanExt) return sslError("challenge certificate name");
  X509_add_ext(cert.get(), sanExt.get(), -1);

  // extnValue holds the DER of an OCTET STRING with the digest (RFC 8737 section 3).
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuth.data()), keyAuth.size(), digest);
  // Tag 0x04, length 32, then the digest: 34 bytes. Creating the extension wraps these in its own
  // OCTET STRING, so the digest sits two levels deep.
  unsigned char inner[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  std::copy(std::begin(digest), std::end(digest), inner + 2);
  ssl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), inner, sizeof inner);
  ssl::X509ExtensionPtr idExt(
      X509_EXTENSION_create_by_OBJ(nullptr, acmeIdentifierObject(), 1, value.get()));
  if (!idExt) return sslError("acmeIdentifier extension");
  X509_add_ext(cert.get(), idExt.get(), -1);

  // The signature covers the names, dates and extensions, so signing has to follow all of them.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0)
    return sslError("signing challenge certificate");
  std::string der = ssl::DerBytes([&](unsigned char** out) { return i2d_X509(cert.get(), out); });
  if (der.empty()) return sslError("encoding challenge certificate");
  return ChallengeCertificate{std::move(der), *key};
}

// Undoes the double wrapping: the extension's data is parsed as an OCTET STRING and its content
// returned as raw bytes, not hex. Data that does not parse also gives an empty string.
std::string ACMEIdentifierDigest(X509* cert) {
  int at = X509_get_ext_by_OBJ(cert, acmeIdentifierObject(), -1);
  if (at < 0) return {};
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  const unsigned char* p = ASN1_STRING_get0_data(data);
  ssl::Asn1OctetStringPtr inner(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(data)));
  if (!inner) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                     std::size_t(ASN1_STRING_length(inner.get())));
}

}  // namespace quelt::platform::acme
