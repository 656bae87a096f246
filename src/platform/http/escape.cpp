/*
 * Escapes byte by byte, so "a b&c" becomes "a+b%26c" and a multi-byte UTF-8 character becomes
 * several %XX groups.
 */
#include "platform/http/escape.h"

namespace quelt::platform::http {

std::string QueryEscape(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The byte is unsigned, so both halves index within 0..15: '&' (0x26) gives '2' and '6'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quelt::platform::http
