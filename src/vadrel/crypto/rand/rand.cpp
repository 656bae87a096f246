#include "vadrel/crypto/rand/rand.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quelt::vadrel::crypto::rand {
namespace {

void fill(unsigned char* out, int n) {
  // Without a working random source no id or secret can be made safely; carrying on is worse.
  if (RAND_bytes(out, n) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace

std::int64_t Int() {
  constexpr std::uint64_t bound = std::numeric_limits<std::int64_t>::max();  // exclusive
  for (;;) {
    unsigned char b[8];
    fill(b, sizeof b);
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    v &= bound;  // 63 random bits; the one value at the bound is drawn again
    if (v < bound) return static_cast<std::int64_t>(v);
  }
}

std::int64_t Num(std::int64_t max) {
  return Int() % max;
}

std::string String(int n) {
  static constexpr char hex[] = "0123456789abcdef";
  if (n <= 0) return {};
  // Whole 63-bit values, least significant byte first, so the 15th digit of every 16 is 0 to 7.
  std::string out;
  out.reserve(static_cast<std::size_t>(n / 8 + 1) * 16);
  for (int i = 0; i < n / 8 + 1; ++i) {
    auto v = static_cast<std::uint64_t>(Int());
    for (int b = 0; b < 8; ++b, v >>= 8) {
      out += hex[(v >> 4) & 15];
      out += hex[v & 15];
    }
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quelt::vadrel::crypto::rand
