/*
 * Turns a base32 secret and a time into a six-digit code and checks codes against it. The time
 * becomes a period number, whose HMAC under the decoded secret is cut down to digits; ValidStep
 * repeats this for the neighbouring periods, and Validate drops the number it returns. Nothing is
 * kept between calls.
 */
#include "platform/totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "platform/http/escape.h"
#include "platform/http/request.h"

namespace quelt::platform::totp {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::optional<std::string> codeAt(std::string_view secret, std::int64_t counter) {
  const auto key = Base32Decode(secret);
  if (!key || key->empty()) return std::nullopt;
  std::array<unsigned char, 8> message{};
  // Big-endian, as HOTP hashes it: counter 1 gives seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = counter & 0xff;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The offset below can be 15 and four bytes are read from it, up to mac[18], so a shorter MAC
  // would put unset bytes into the code.
  if (!HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message.data(), message.size(),
            mac, &macLen) ||
      macLen < 20)
    return std::nullopt;
  // Dynamic truncation (RFC 4226 section 5.3).
  const unsigned offset = mac[macLen - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string code(Digits, '0');
  // The modulus is ten to the power of Digits, so the two must change together. Filling from the
  // right keeps leading zeros: 1234 becomes "001234".
  std::uint32_t rest = binary % 1000000;
  for (int i = Digits - 1; i >= 0; --i, rest /= 10)
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  return code;
}

std::int64_t counterOf(Clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down before the epoch too, where plain division would round towards zero: -1 gives -30
  // / 30 = -1, not 0, and -31 gives -2.
  return secs >= 0 ? secs / Period : (secs - Period + 1) / Period;
}

}  // namespace

std::string Key::URL() const {
  const std::string label = Issuer + ":" + Account;
  return "otpauth://totp/" + http::EscapePath(label) +
         "?algorithm=SHA1&digits=" + std::to_string(Digits) +
         "&issuer=" + http::QueryEscape(Issuer) + "&period=" + std::to_string(Period) +
         "&secret=" + Secret;
}

Result<Key> Generate(std::string issuer, std::string account) {
  if (issuer.empty()) return Error("Issuer must be set");
  if (account.empty()) return Error("AccountName must be set");
  std::string secret(SecretSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), SecretSize) != 1)
    return Error("the system's random source failed");
  Key key{Base32Encode(secret), std::move(issuer), std::move(account)};
  // Wipes the raw bytes once they are encoded; the base32 copy in the key remains.
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

std::string GenerateCode(std::string_view secret, Clock::time_point t) {
  return codeAt(secret, counterOf(t)).value_or(std::string());
}

bool Validate(std::string_view code, std::string_view secret, Clock::time_point t) {
  return ValidStep(code, secret, t).has_value();
}

std::optional<std::int64_t> ValidStep(std::string_view code, std::string_view secret,
                                      Clock::time_point t) {
  // The comparison below reads exactly Digits bytes of the code, so its length must be settled
  // first.
  if (code.size() != Digits) return std::nullopt;
  const std::int64_t now = counterOf(t);
  std::optional<std::int64_t> step;
  // Every period is checked so the time taken does not tell which one matched.
  for (std::int64_t c = now - Skew; c <= now + Skew; ++c) {
    const auto want = codeAt(secret, c);
    if (!want) return std::nullopt;
    if (CRYPTO_memcmp(want->data(), code.data(), Digits) == 0) step = c;
  }
  return step;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits shifted out at the top are already written: at most 4 are waiting when a byte arrives.
    buffer = buffer << 8 | c;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right: the byte 0xFF gives 31 and then 28, "74".
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    const auto pos = alphabet.find(upper(ch));
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = buffer << 5 | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than 8 bits left over are dropped: "74" holds 10 bits, the byte 0xFF and 2 of filling.
  return out;
}

}  // namespace quelt::platform::totp
