#include "platform/http/headers.h"

#include <array>

namespace quelt::platform::http {
namespace {

// Every header name of every message is checked byte by byte: a table answers at once.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

bool isTokenChar(unsigned char c) {
  return kTokenChars[c];
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// CR, LF and NUL count as blanks: they are replaced by blanks before the value is trimmed.
bool blankInValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

// Appends `value` with CR, LF and NUL replaced by blanks and surrounding blanks trimmed.
void appendCleanValue(std::string& out, std::string_view value) {
  while (!value.empty() && blankInValue(value.front())) value.remove_prefix(1);
  while (!value.empty() && blankInValue(value.back())) value.remove_suffix(1);
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

void appendValidLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  appendCleanValue(out, value);
  out += "\r\n";
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string CleanHeaderValue(std::string_view value) {
  std::string out;
  appendCleanValue(out, value);
  return out;
}

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  appendValidLine(out, name, value);
}

void AppendHeaderLines(std::string& out, const Fields& fields) {
  for (const auto& f : fields) {
    // A name the table knows is a token already.
    if (f.name() == boost::beast::http::field::unknown)
      AppendHeaderLine(out, f.name_string(), f.value());
    else
      appendValidLine(out, f.name_string(), f.value());
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool HeaderContainsToken(const Fields& fields, std::string_view name, std::string_view token) {
  bool found = false;
  for (auto [it, end] = fields.equal_range(name); it != end && !found; ++it)
    ForEachListElement(it->value(),
                       [&](std::string_view part) { found |= EqualFold(part, token); });
  return found;
}

}  // namespace quelt::platform::http
