// Custom certificates brought with an HTTP rule, stored under certs/<domain>/ in the configuration
// folder as ca.pem and key.pem (owner-only). The API receives them Base64-encoded and keeps the
// first PEM block; the commands that add rules read them from files and keep the chain that
// leads from the certificate to its issuer. Either way the certificate must be valid for the
// domain and the key must be its key.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quelt::api {

struct ImportedCerts {
  std::string certPath;  // relative to the configuration folder
  std::string keyPath;
};

// Nothing is written unless the domain names one folder, both texts decode, the certificate is
// valid for the domain and the key is its key: a refused import leaves an earlier one untouched.
// Blocking file I/O.
Result<ImportedCerts> importCustomCerts(const std::filesystem::path& configFolder,
                                        std::string_view domain, std::string_view certBase64,
                                        std::string_view keyBase64);

// The first PEM block of `bytes` in PEM form, when it is an X.509 certificate valid for `domain`.
Result<std::string> extractPEMBlock(std::string_view domain, std::string_view bytes);

// The key (PEM) belongs to the certificate chain (PEM) and both load for serving.
Result<void> matchKey(std::string_view certPem, std::string_view keyPem);

// What TLS peers take: OpenSSL clients refuse a certificate list over 100 KiB, so a chain stays
// well under that; a file is read up to a size that still lets a CA bundle appended by mistake
// be trimmed away.
inline constexpr std::size_t kMaxChainCerts = 10;
inline constexpr std::size_t kMaxChainBytes = 64 * 1024;  // DER, all certificates together
inline constexpr std::size_t kMaxCertFileBytes = 1024 * 1024;

struct CheckedCerts {
  std::string leaf;   // the first certificate, in PEM form
  std::string chain;  // the leaf and its issuers in order (as given when it was so already)
  std::vector<std::string> warnings;  // one line each: expired, not yet valid, reordered, trimmed
};

// The checks of every import, before anything is written: the first PEM block of `certPem` is a
// certificate valid for `domain`, the chain that leads from it to its issuer fits what TLS peers
// take, and `keyPem` is its key.
Result<CheckedCerts> checkCustomCerts(std::string_view domain, std::string_view certPem,
                                      std::string_view keyPem,
                                      std::time_t now = std::time(nullptr));

// Writes the two texts as they are, both or neither (a failed write leaves the old pair in
// place). Nothing is written unless the domain names one folder. Blocking file I/O.
Result<ImportedCerts> storeCustomCerts(const std::filesystem::path& configFolder,
                                       std::string_view domain, std::string_view certPem,
                                       std::string_view keyPem);

}  // namespace quelt::api
