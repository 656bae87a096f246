// Throw-away certificates (EC P-256) for TLS tests on loopback: a self-signed one valid for
// "localhost" and 127.0.0.1, and chains of CA and leaf certificates made with IssueTestCert.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quelt::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A certificate with its key kept as handles, so it can sign others.
struct IssuedTestCert : TestCert {
  // Each handle carries its OpenSSL free function as deleter, so copies of this struct share one
  // certificate and one key.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// The defaults give a certificate valid from an hour ago until a day from now. The issuer is only
// borrowed and has to live until IssueTestCert returns.
struct TestCertOptions {
  std::string commonName = "localhost";
  std::string san;                         // subjectAltName value; empty: none
  bool ca = false;                         // basicConstraints CA:TRUE, key usage keyCertSign
  long notBefore = -3600;                  // seconds from now
  long notAfter = 86400;                   // seconds from now
  const IssuedTestCert* issuer = nullptr;  // none: self-signed
};

// Builds the certificate field by field, signs it with the issuer's key or its own, then writes
// both as PEM. Throws std::runtime_error when a checked step fails.
inline IssuedTestCert IssueTestCert(const TestCertOptions& o) {
  auto fail = [](const char* what) { throw std::runtime_error(what); };
  IssuedTestCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!out.key) fail("key");
  out.cert.reset(X509_new(), X509_free);
  X509* cert = out.cert.get();
  static long serial = 1;
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  // The counter is shared by all calls in the process and raised before use: the first certificate
  // gets serial 2, the next 3.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), o.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfter);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(o.commonName.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate stands in as its own, so its subject name has to be set
  // before it is copied as the issuer name below.
  X509* issuerCert = o.issuer ? o.issuer->cert.get() : cert;
  EVP_PKEY* issuerKey = o.issuer ? o.issuer->key.get() : out.key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!o.san.empty()) add(NID_subject_alt_name, o.san);
  if (o.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The signature covers the names, dates, key and extensions, so signing comes after all of them
  // are set.
  if (!X509_sign(cert, issuerKey, EVP_sha256())) fail("sign");

  auto toPem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory; the string copies the bytes before the BIO is
    // freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  out.certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.keyPem = toPem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

inline TestCert MakeTestCert(const std::string& commonName = "localhost") {
  TestCertOptions o;
  o.commonName = commonName;
  o.san = "DNS:" + commonName + ",IP:127.0.0.1";
  return IssueTestCert(o);
}

}  // namespace quelt::testing
