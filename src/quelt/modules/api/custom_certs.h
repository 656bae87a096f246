// Custom certificates brought with an HTTP rule, stored under certs/<domain>/ in the configuration
// folder as ca.pem and key.pem (owner-only). The API receives them Base64-encoded and keeps the
// first PEM block; the commands that add rules read them from files and keep the file as given.
// Either way the certificate must be valid for the domain and the key must be its key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// The checks of every import, before anything is written: the first PEM block of `certPem` is a
// certificate valid for `domain` (returned in PEM form) and `keyPem` is its key.
Result<std::string> checkCustomCerts(std::string_view domain, std::string_view certPem,
                                     std::string_view keyPem);

// Writes the two texts as they are. Nothing is written unless the domain names one folder.
// Blocking file I/O.
Result<ImportedCerts> storeCustomCerts(const std::filesystem::path& configFolder,
                                       std::string_view domain, std::string_view certPem,
                                       std::string_view keyPem);

}  // namespace quelt::api
