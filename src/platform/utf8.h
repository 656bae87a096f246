// UTF-8 decoding and encoding shared by the formatter and the JSON writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::platform {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the sequence at s[i] and stores its length in `len`; bytes that are not valid UTF-8
// give kReplacementRune with a length of 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of `r` (kReplacementRune for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

std::size_t RuneCount(std::string_view s);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view s);

}  // namespace quelt::platform
