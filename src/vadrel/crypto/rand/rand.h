// Random integers and hexadecimal texts from the operating system's cryptographic random source,
// for session ids, random local ports, random waits and random choices.
#pragma once

#include <cstdint>
#include <string>

namespace quelt::vadrel::crypto::rand {

inline constexpr int MinNonceLength = 32;
inline constexpr int MaxNonceLength = 512;

// Uniform in 0 to 2^63 - 2.
std::int64_t Int();
// Int() modulo max: 0 to max - 1 for a positive max.
std::int64_t Num(std::int64_t max);
// n lower-case hexadecimal characters.
std::string String(int n);

}  // namespace quelt::vadrel::crypto::rand
