#include "pellory/keys.h"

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
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return platform::Sprintf("%x", h);
}

std::string KeyBuilder::CertsPrefix(std::string_view issuerKey) {
  return JoinKey({"certificates", Safe(issuerKey)});
}

std::string KeyBuilder::CertsSitePrefix(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsPrefix(issuerKey), Safe(domain)});
}

std::string KeyBuilder::SiteCert(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsSitePrefix(issuerKey, domain), Safe(domain) + ".crt"});
}

std::string KeyBuilder::SitePrivateKey(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsSitePrefix(issuerKey, domain), Safe(domain) + ".key"});
}

std::string KeyBuilder::SiteMeta(std::string_view issuerKey, std::string_view domain) {
  return JoinKey({CertsSitePrefix(issuerKey, domain), Safe(domain) + ".json"});
}

std::string KeyBuilder::OCSPStaple(const std::vector<std::string>& names,
                                   std::string_view pemBundle) {
  std::string file = fastHash(pemBundle);
  if (!names.empty()) file = Safe(names.front()) + "-" + file;
  return JoinKey({"ocsp", file});
}

}  // namespace quelt::pellory
