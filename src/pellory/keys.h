// The layout of keys in the certificate store and the sanitiser that every variable part of a
// key passes through, so names from certificates or the network never leave the store's folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::pellory {

// Lower-cased, trimmed, blanks and special marks spelt out, then only [A-Za-z0-9_@.-] kept.
std::string Safe(std::string_view text);

// Joins key parts with "/" as a clean slash path: empty parts and "." vanish.
std::string JoinKey(std::initializer_list<std::string_view> parts);

// FNV-1a 32-bit, lower-case hexadecimal without leading zeros.
std::string fastHash(std::string_view data);

// The longest name a file of the store may have: what a folder holds (255) less what an atomic
// write adds for its temporary file ("." and ".tmp-XXXXXX").
inline constexpr std::size_t kMaxFileName = 255 - 12;
// A key part that becomes a file name of at most `room` bytes: the part itself when it fits,
// else its start followed by "-" and 16 hexadecimal digits of the SHA-256 of all of it, so one
// long name always gets the same shortened form and two different ones do not meet.
std::string FitKeyPart(std::string part, std::size_t room);

struct KeyBuilder {
  static std::string CertsPrefix(std::string_view issuerKey);
  static std::string CertsSitePrefix(std::string_view issuerKey, std::string_view domain);
  static std::string SiteCert(std::string_view issuerKey, std::string_view domain);
  static std::string SitePrivateKey(std::string_view issuerKey, std::string_view domain);
  static std::string SiteMeta(std::string_view issuerKey, std::string_view domain);
  // The OCSP response of a certificate with these names and this PEM bundle.
  static std::string OCSPStaple(const std::vector<std::string>& names, std::string_view pemBundle);
};

}  // namespace quelt::pellory
