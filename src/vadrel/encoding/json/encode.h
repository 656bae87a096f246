// Serialisation of JSON documents in the one output form of the project: object keys in their
// order, "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8 replaced by
// U+FFFD, and an indented form with one indent string per level. Never throws.
#pragma once

#include <string>
#include <string_view>

#include "vadrel/encoding/json/value.h"

namespace quelt::vadrel::encoding::json {

// One line, no spaces.
std::string Marshal(const Json& v);

// One key or element per line, each line starting with `prefix` and one `indent` per level;
// empty objects and arrays stay "{}" and "[]".
std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);

// Appends `s` as a JSON string literal with the escapes above.
void AppendString(std::string& out, std::string_view s);

}  // namespace quelt::vadrel::encoding::json
