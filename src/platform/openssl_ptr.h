// Owners for OpenSSL handles, so every key, certificate, request, extension, BIO and buffer
// OpenSSL allocates is freed by RAII.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

namespace quelt::platform::ssl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Asn1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using InfoAccessPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS,
                                      Deleter<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID, OCSP_CERTID_free>>;

// The stack functions are macros: their deleters are spelled out.
struct ExtensionStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
// A stack and the extensions on it.
using ExtensionStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree>;
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
// A stack of certificates owned elsewhere: only the stack is freed.
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Memory OpenSSL allocated for us (DER and UTF-8 encodings, decimal texts, PEM parts).
struct MemoryFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <class T>
using MemoryPtr = std::unique_ptr<T, MemoryFree>;

// The DER bytes `encode` (an i2d function bound to its object) writes; empty when it fails.
template <class F>
std::string DerBytes(F encode) {
  unsigned char* raw = nullptr;
  int n = encode(&raw);
  MemoryPtr<unsigned char> der(raw);
  if (n <= 0 || !der) return {};
  return std::string(reinterpret_cast<char*>(der.get()), static_cast<std::size_t>(n));
}

// A shared key: EVP_PKEY is reference-counted, so copies share one handle.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
inline SharedPkey Share(PkeyPtr key) {
  return SharedPkey(key.release(), [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// A read-only memory BIO over `data` (which must outlive it).
inline BioPtr MemoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}
inline BioPtr WritableBio() {
  return BioPtr(BIO_new(BIO_s_mem()));
}
// What was written into a memory BIO.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// The text of the oldest queued OpenSSL error (and the queue cleared), or `fallback`.
std::string LastError(std::string_view fallback = "unknown error");

// Whether `parent` issued `child`: it names the child's issuer (and key identifier) and its key
// verifies the child's signature. A certificate that only carries the issuer's name is no issuer.
bool SignedBy(X509* child, X509* parent);

}  // namespace quelt::platform::ssl
