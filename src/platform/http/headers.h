// Header tables and the checks every header passes on its way out: names must be tokens, and CR,
// LF and NUL never reach the wire inside a value (they would split or end the header).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace quelt::platform::http {

using Fields = boost::beast::http::fields;

bool ValidHeaderName(std::string_view name);

// The value with CR, LF and NUL replaced by blanks and surrounding blanks trimmed.
std::string CleanHeaderValue(std::string_view value);

// The header line "name: value\r\n" with the value cleaned; nothing when the name is invalid.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);
// Header block lines "Name: value\r\n" for every valid field, values cleaned.
void AppendHeaderLines(std::string& out, const Fields& fields);

// True when one of the comma-separated values of the named fields is `token`, case-insensitively
// (as in "Connection: keep-alive, Upgrade").
bool HeaderContainsToken(const Fields& fields, std::string_view name, std::string_view token);

bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimBlanks(std::string_view s);

// Calls `fn` with each element of a comma-separated header value, trimmed; empty ones skipped.
template <class Fn>
void ForEachListElement(std::string_view value, Fn&& fn) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto element = TrimBlanks(value.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace quelt::platform::http
