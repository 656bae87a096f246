// Standard base64 (RFC 4648 section 4, with padding), as HTTP basic credentials and data URLs
// carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::platform {

std::string Base64Encode(std::string_view bytes);
// Strict: whole groups of four, padding only at the end; none for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quelt::platform
