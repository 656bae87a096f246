// Owners for OpenSSL handles, so every key, certificate, request and BIO is freed by RAII.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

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
