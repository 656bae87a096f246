/*
 * Turns UTF-8 bytes into code points and back. Both scanners below step through a string by the
 * length DecodeRune reports; since that is at least 1, even broken input moves them forward and
 * their loops end.
 */
#include "platform/utf8.h"

namespace quelt::platform {

// Needs i < s.size(), as the first byte is read unchecked. E2 82 AC gives r = 2, then 0x82, then
// 0x20AC.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t need;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kReplacementRune;
  }
  if (i + need > s.size()) return kReplacementRune;
  for (std::size_t k = 1; k < need; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kReplacementRune;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 would give 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementRune;
  len = need;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len; i < s.size(); i += len, ++n) DecodeRune(s, i, len);
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // A properly encoded U+FFFD (EF BF BD) also decodes to kReplacementRune, but with length 3, so
    // the length tells it from a bad byte.
    if (DecodeRune(s, i, len) == kReplacementRune && len == 1) return false;
    i += len;
  }
  return true;
}

}  // namespace quelt::platform
