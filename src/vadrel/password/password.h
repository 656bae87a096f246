// Salted password hashes in one text, "pbkdf2:sha224:<iterations>$<salt>$<hex key>", as the site
// password and basic-authentication fields of the traffic rules store them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::vadrel::password {

// Declared for callers; Hash enforces neither.
inline constexpr int MinIterations = 1000;
inline constexpr int MinSaltLength = 8;

struct Hashed {
  std::string text;  // the hash text
  std::string key;   // the 28 derived key bytes
};

// A new 8-character salt and the hash text of `password` with it.
Hashed Hash(std::string_view password, int iterations);
// The same with a given salt, for callers that must reproduce a known text.
Hashed HashWithSalt(std::string_view password, std::string_view salt, int iterations);

// The parts of a hash text. On "invalid format" the fields read so far stay filled.
struct Parsed {
  std::string kdf;     // "pbkdf2"
  std::string digest;  // "sha224"
  int iterations = 0;
  std::string salt;
  std::string hexKey;
  std::string error;  // empty, or "invalid format"
};
Parsed Parse(std::string_view text);

// Whether `password` derives the key that `hexKey` spells; compared in constant time.
bool Verify(std::string_view password, std::string_view salt, std::string_view hexKey,
            int iterations);

// Parse followed by Verify: a text that does not parse matches nothing.
bool Matches(std::string_view password, std::string_view hashText);

// n characters of the salt alphabet drawn from the cryptographic random source.
std::string Salt(int n);

}  // namespace quelt::vadrel::password
