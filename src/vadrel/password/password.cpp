#include "vadrel/password/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/ascii.h"
#include "platform/format.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::vadrel::password {
namespace {

constexpr std::size_t keyLength = 28;  // the SHA-224 digest size
// The digit 0 closes the alphabet a second time, so it is drawn twice as often; stored hashes
// depend on this alphabet, so it stays as it is.
constexpr std::string_view alphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890";
static_assert(alphabet.size() == 63);

std::string derive(std::string_view password, std::string_view salt, int iterations) {
  std::string key(keyLength, '\0');
  // Zero or negative counts still run the first round, as the text format allows them.
  const int rounds = std::max(iterations, 1);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), rounds, EVP_sha224(),
                        static_cast<int>(keyLength),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return {};
  return key;
}

// The bytes of the whole pairs before the first invalid digit.
std::string fromHexPrefix(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = platform::AsciiHexValue(text[i]), lo = platform::AsciiHexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string Salt(int n) {
  std::string salt(static_cast<std::size_t>(std::max(n, 0)), '\0');
  // Six bits at a time, lowest first, ten uses per 63-bit draw; index 63 is outside the alphabet.
  std::uint64_t cache = 0;
  int remain = 0;
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = static_cast<std::uint64_t>(crypto::rand::Int());
      remain = 10;
    }
    if (const auto idx = cache & 63; idx < alphabet.size())
      salt[static_cast<std::size_t>(i--)] = alphabet[idx];
    cache >>= 6;
    --remain;
  }
  return salt;
}

Hashed HashWithSalt(std::string_view password, std::string_view salt, int iterations) {
  Hashed h;
  h.key = derive(password, salt, iterations);
  h.text = platform::Sprintf("%s:%s:%d$%s$%x", "pbkdf2", "sha224", iterations, salt, h.key);
  return h;
}

Hashed Hash(std::string_view password, int iterations) {
  return HashWithSalt(password, Salt(8), iterations);
}

Parsed Parse(std::string_view text) {
  Parsed p;
  const auto parts = split(text, ':');
  if (parts.size() != 3) {
    p.error = "invalid format";
    return p;
  }
  p.kdf = parts[0];
  p.digest = parts[1];
  const auto fields = split(parts[2], '$');
  if (fields.size() != 3) {
    p.error = "invalid format";
    return p;
  }
  const auto count = fields[0];
  int iterations = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  p.iterations = (ec == std::errc() && end == count.data() + count.size()) ? iterations : 0;
  p.salt = fields[1];
  p.hexKey = fields[2];
  return p;
}

bool Verify(std::string_view password, std::string_view salt, std::string_view hexKey,
            int iterations) {
  const std::string want = fromHexPrefix(hexKey);
  const std::string got = derive(password, salt, iterations);
  if (got.empty() || want.size() != got.size()) return false;
  return CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
}

bool Matches(std::string_view password, std::string_view hashText) {
  const Parsed p = Parse(hashText);
  return Verify(password, p.salt, p.hexKey, p.iterations);
}

}  // namespace quelt::vadrel::password
