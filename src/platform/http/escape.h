// Query-component escaping as URL query strings and form bodies carry it.
#pragma once

#include <string>
#include <string_view>

namespace quelt::platform::http {

// Unreserved bytes stay, a blank becomes "+", everything else %XX.
std::string QueryEscape(std::string_view value);

}  // namespace quelt::platform::http
