// Time-based one-time passcodes (RFC 6238 over RFC 4226): 30-second periods, 6 digits,
// HMAC-SHA-1, a 20-byte secret written in base32 without padding, and the otpauth key URL that
// authenticator apps read from a QR code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform::totp {

using Clock = std::chrono::system_clock;

inline constexpr int Period = 30;  // seconds
inline constexpr int Digits = 6;
inline constexpr int SecretSize = 20;  // bytes
inline constexpr int Skew = 1;         // periods accepted on either side of the current one

struct Key {
  std::string Secret;  // base32, no padding
  std::string Issuer;
  std::string Account;

  // otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=<issuer>&period=30&secret=...
  std::string URL() const;
};

// A new key with a secret from the cryptographic random source.
Result<Key> Generate(std::string issuer, std::string account);

// The code of the period that holds `t`; empty when the secret is not base32.
std::string GenerateCode(std::string_view secret, Clock::time_point t);

// Whether `code` is the code of the period of `t` or of one period before or after it.
bool Validate(std::string_view code, std::string_view secret, Clock::time_point t = Clock::now());
// The same check; the number of the period (time step) whose code it is, none when it is none's.
std::optional<std::int64_t> ValidStep(std::string_view code, std::string_view secret,
                                      Clock::time_point t = Clock::now());

// RFC 4648 base32 without padding.
std::string Base32Encode(std::string_view bytes);
// Upper or lower case, padding optional; none for any other character.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace quelt::platform::totp
