// Custom certificates brought with an HTTP rule: the certificate and key arrive Base64-encoded
// and are stored under certs/<domain>/ in the configuration folder as ca.pem (the first PEM block,
// checked against the domain) and key.pem (owner-only, as given). Shared with the commands that
// add rules with their own certificate.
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

// Nothing is written unless the domain names one folder, both texts decode and the certificate
// is valid for the domain: a refused import leaves an earlier one untouched. Blocking file I/O.
Result<ImportedCerts> importCustomCerts(const std::filesystem::path& configFolder,
                                        std::string_view domain, std::string_view certBase64,
                                        std::string_view keyBase64);

// The first PEM block of `bytes` in PEM form, when it is an X.509 certificate valid for `domain`.
Result<std::string> extractPEMBlock(std::string_view domain, std::string_view bytes);

}  // namespace quelt::api
