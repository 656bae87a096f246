// JSON Web Signatures as ACME requests carry them (RFC 7515 flattened form, RFC 8555 section
// 6.2): ES256, ES384 or RS256 by the account key, the key as a JWK with its RFC 7638
// thumbprint, and the HS256 binding of an external account.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/openssl_ptr.h"

namespace quelt::platform::acme {

// Unpadded base64url (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);
std::optional<std::string> DecodeBase64URL(std::string_view text);

// "ES256" (P-256), "ES384" (P-384) or "RS256"; other keys are refused.
Result<std::string> JwsAlgorithm(EVP_PKEY* key);
// The public key as a JWK with only its required members.
Result<nlohmann::json> Jwk(EVP_PKEY* key);
// base64url of the SHA-256 of the JWK's members in lexicographic order, without blanks.
Result<std::string> JwkThumbprint(EVP_PKEY* key);

// The signed request body {"protected","payload","signature"}. With `kid` empty the key itself
// goes in the header as "jwk". An empty `payload` is POST-as-GET.
Result<std::string> SignFlattened(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload);

// The external account binding: the account's JWK signed with HS256 under the CA's key id.
Result<nlohmann::json> SignExternalAccountBinding(std::string_view keyID, std::string_view macKey,
                                                  EVP_PKEY* accountKey, std::string_view url);

}  // namespace quelt::platform::acme
