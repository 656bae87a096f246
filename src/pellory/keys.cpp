/*
 * Turns issuer keys, domains and PEM bundles into the slash-separated keys of the store. Variable
 * text goes through Safe, is shortened by FitKeyPart where it becomes a site or staple name, and
 * is assembled by JoinKey. The results depend on the input alone, so changing any of these steps
 * makes entries already stored under the old keys unreachable.
 */
#include "pellory/keys.h"

#include <openssl/evp.h>

#include <cstdint>

#include "platform/ascii.h"
#include "platform/format.h"

namespace quelt::pellory {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool keptInKey(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '@' || c == '.' || c == '-';
}

}  // namespace

// Works in two passes, because the replacements must happen before the filter drops the marks they
// stand for: " *.Example.COM " becomes "wildcard_.example.com".
std::string Safe(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  std::string replaced;
  replaced.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    switch (c) {
      case ' ':
        replaced += '_';
        break;
      case '+':
        replaced += "_plus_";
        break;
      case '*':
        replaced += "wildcard_";
        break;
      case ':':
        replaced += '-';
        break;
      case '.':
        // Dots are consumed in pairs, so "a..b" gives "ab" and "a...b" gives "a.b".
        if (i + 1 < e && text[i + 1] == '.') {
          ++i;  // ".." goes away as a whole
          break;
        }
        replaced += '.';
        break;
      default:
        replaced += c;
    }
  }
  std::string out;
  out.reserve(replaced.size());
  for (char c : replaced)
    if (keptInKey(c)) out += c;
  return out;
}

// Slashes inside a part also split it, so the parts "ocsp/" and "./x" give "ocsp/x".
std::string JoinKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    std::size_t i = 0;
    while (i <= part.size()) {
      std::size_t j = part.find('/', i);
      if (j == std::string_view::npos) j = part.size();
      std::string_view seg = part.substr(i, j - i);
      if (!seg.empty() && seg != ".") {
        if (!out.empty()) out += '/';
        out += seg;
      }
      i = j + 1;
    }
  }
  return out;
}

std::string fastHash(std::string_view data) {
  std::uint32_t h = 2166136261u;
  // The bytes must be unsigned: a signed char of 0x80 or more would be sign-extended and change
  // the hash. The multiplication wraps modulo 2^32 on purpose.
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return platform::Sprintf("%x", h);
}

std::string FitKeyPart(std::string part, std::size_t room) {
  if (part.size() <= room) return part;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(part.data(), part.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hash;
  for (unsigned int i = 0; i < 8 && i < n; ++i) hash += platform::Sprintf("%02x", digest[i]);
  // With room 238 this keeps 221 bytes, then adds "-" and 16 digits. Room must be at least 17, as
  // the subtraction is unsigned.
  part.resize(room - hash.size() - 1);
  return part + "-" + hash;
}

namespace {

// A site's folder and its files share one name; the longest file adds ".json".
std::string siteName(std::string_view domain) {
  // That leaves 238 bytes. The shorter ".crt" and ".key" use the same limit, or a long domain
  // would get differing names within one folder.
  return FitKeyPart(Safe(domain), kMaxFileName - 5);
}

}  // namespace

std::string KeyBuilder::CertsPrefix(std::string_view issuerKey) {
  return JoinKey({"certificates", Safe(issuerKey)});
}

std::string KeyBuilder::CertsSitePrefix(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsPrefix(issuerKey), siteName(domain)});
}

std::string KeyBuilder::SiteCert(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsSitePrefix(issuerKey, domain), siteName(domain) + ".crt"});
}

std::string KeyBuilder::SitePrivateKey(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsSitePrefix(issuerKey, domain), siteName(domain) + ".key"});
}

std::string KeyBuilder::SiteMeta(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsSitePrefix(issuerKey, domain), siteName(domain) + ".json"});
}

// Hashing the bundle gives a renewed certificate a staple file of its own, even though its first
// name is unchanged. Without names the hash alone is the file name.
std::string KeyBuilder::OCSPStaple(const std::vector<std::string>& names,
                                   std::string_view pemBundle) {
  std::string file = fastHash(pemBundle);
  // Room for "-" and the eight digits of the hash.
  if (!names.empty()) file = FitKeyPart(Safe(names.front()), kMaxFileName - 9) + "-" + file;
  return JoinKey({"ocsp", file});
}

}  // namespace quelt::pellory
