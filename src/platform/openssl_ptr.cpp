/*
 * Turns the thread's OpenSSL error queue into one message and tests issuance between two
 * certificates; both functions leave the queue empty.
 */
#include "platform/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace quelt::platform::ssl {

std::string LastError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool SignedBy(X509* child, X509* parent) {
  const bool issued = X509_check_issued(parent, child) == X509_V_OK &&
                      X509_verify(child, X509_get0_pubkey(parent)) == 1;
  // A failed check queues errors, which a later LastError would report as the cause of something
  // else.
  ERR_clear_error();
  return issued;
}

}  // namespace quelt::platform::ssl
