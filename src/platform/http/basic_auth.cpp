/*
 * Takes the user and password out of a request's Authorization header; any step that fails gives
 * an empty result.
 */
#include "platform/http/basic_auth.h"

#include "platform/ascii.h"
#include "platform/base64.h"

namespace quelt::platform::http {

std::optional<BasicCredentials> BasicAuth(const Request& r) {
  const auto it = r.header.find(boost::beast::http::field::authorization);
  if (it == r.header.end()) return std::nullopt;
  const std::string_view value = it->value();
  constexpr std::string_view prefix = "Basic ";
  // The size test comes first, and the scheme name matches in any letter case.
  if (value.size() < prefix.size() || !AsciiIEquals(value.substr(0, prefix.size()), prefix))
    return std::nullopt;
  const auto decoded = Base64Decode(value.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits, so "a:b:c" gives password "b:c".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace quelt::platform::http
