// Reading JSON documents into Json values, with errors that say what is wrong and where.
#pragma once

#include <istream>
#include <string_view>

#include "platform/error.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::vadrel::encoding::json {

// The whole text must be one JSON value (white space around it allowed).
Result<Json> Parse(std::string_view text);

// Reads one JSON value from the stream and leaves what follows it unread.
Result<Json> ParseStream(std::istream& in);

// ParseStream for text that can hold secrets: an error names the line and column but quotes
// nothing that was read.
Result<Json> ParseSecretStream(std::istream& in);

}  // namespace quelt::vadrel::encoding::json
