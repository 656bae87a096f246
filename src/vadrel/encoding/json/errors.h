// Error kinds of the JSON layer, so callers can tell a malformed document from a record that does
// not fit, and the texts that name the offending key.
#pragma once

#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::vadrel::encoding::json {

enum class Errc {
  Syntax = 1,   // not JSON
  Truncated,    // the document ends early
  WrongType,    // a value of another JSON type than the field needs
  OutOfRange,   // a number that the field's integer type cannot hold
  NotInteger,   // a fractional or exponent number for an integer field
  InvalidValue  // the right JSON type with content the field cannot take (a bad time text)
};

const std::error_category& Category();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

// "string", "number", "boolean", "array", "object" or "null".
std::string_view TypeName(const Json& v);

// WrongType with an empty key (the value itself, not a field of it) starts with this text.
inline constexpr std::string_view kTopWrongType = "wrong type for JSON value: expected ";
Error WrongType(std::string_view key, std::string_view want, const Json& got);
Error OutOfRange(std::string_view key, std::string_view type, const Json& got);
Error NotInteger(std::string_view key, std::string_view type, const Json& got);
Error InvalidValue(std::string_view key, const Error& why);
// Wraps the error of a nested value with where it sits: `in "https"[1]: ...`.
Error Nested(std::string_view key, const Error& inner);
Error NestedIndex(std::string_view key, std::size_t index, const Error& inner);

}  // namespace quelt::vadrel::encoding::json

template <>
struct std::is_error_code_enum<quelt::vadrel::encoding::json::Errc> : std::true_type {};
