/*
 * Turns keys, certificates and certificate requests into PEM or DER and back with OpenSSL.
 * Decoding goes from the PEM text to DER bytes through nextPemBlock and then to an OpenSSL object,
 * while encoding takes the opposite way through DerBytes and pemBlock. Requests are built with
 * their names grouped by kind, signed last and parsed again from their own DER. Names are read
 * back in the same grouping. Failures of parsing, encoding, signing and key generation come back
 * as errors carrying OpenSSL's last message or a fixed text.
 */
#include "pellory/crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <optional>

#include "platform/format.h"
#include "platform/net/host_checks.h"
#include "platform/openssl_ptr.h"

namespace quelt::pellory {

using platform::Sprintf;
namespace ssl = platform::ssl;

namespace {

std::string keyTypeName(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "unknown";
}

Result<std::string> pemBlock(const char* type, const std::string& der) {
  auto bio = ssl::WritableBio();
  if (!PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                     static_cast<long>(der.size())))
    return Error(ssl::LastError("PEM encoding failed"));
  return Result<std::string>(boost::system::in_place_value, ssl::BioText(bio.get()));
}

// Parses `der` with `parse` and accepts it only when every byte was used.
template <class F>
ssl::PkeyPtr parseWhole(const std::string& der, F parse) {
  // The parser moves p past what it consumed, so p short of end means trailing bytes and the key
  // is dropped. The error queue is cleared because a failed attempt is expected while formats are
  // being tried, and a stale entry would otherwise turn up in a later LastError.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  ssl::PkeyPtr key(parse(&p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (key && p != end) key.reset();
  return key;
}

// The next PEM block of `bio` (its type and DER bytes); none when no block is left.
std::optional<std::pair<std::string, std::string>> nextPemBlock(BIO* bio) {
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(bio, &rawName, &rawHeader, &rawData, &len);
  // The raw buffers get owners before the result is looked at, so they are freed on both paths.
  ssl::MemoryPtr<char> name(rawName), header(rawHeader);
  ssl::MemoryPtr<unsigned char> data(rawData);
  if (!read) {
    // Running out of input also leaves an error in the queue. The end of the text and a block that
    // cannot be read both come back as none.
    ERR_clear_error();
    return std::nullopt;
  }
  return std::pair<std::string, std::string>{
      name.get(), std::string(reinterpret_cast<char*>(data.get()), static_cast<std::size_t>(len))};
}

// The length is compared first, because the subtraction would wrap around for a string shorter
// than the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> encodePrivateKey(const PrivateKey& key) {
  // A null key has no type to ask for, so it is refused before the switch.
  if (!key) return Error("unsupported key type: <nil>");
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC: {
      std::string der =
          ssl::DerBytes([&](unsigned char** out) { return i2d_PrivateKey(key.get(), out); });
      if (der.empty()) return Error(ssl::LastError("encoding EC private key"));
      return pemBlock("EC PRIVATE KEY", der);
    }
    case EVP_PKEY_RSA: {
      std::string der =
          ssl::DerBytes([&](unsigned char** out) { return i2d_PrivateKey(key.get(), out); });
      if (der.empty()) return Error(ssl::LastError("encoding RSA private key"));
      return pemBlock("RSA PRIVATE KEY", der);
    }
    case EVP_PKEY_ED25519: {
      // EC and RSA keys have a structure of their own that i2d_PrivateKey writes. Ed25519 has
      // none, so the PKCS #8 wrapper is built explicitly here and freed by its owner.
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
          EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
      if (!p8) return Error(ssl::LastError("encoding Ed25519 private key"));
      std::string der = ssl::DerBytes(
          [&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), out); });
      if (der.empty()) return Error(ssl::LastError("encoding Ed25519 private key"));
      return pemBlock("ED25519 PRIVATE KEY", der);
    }
    default:
      return Error(Sprintf("unsupported key type: %s", keyTypeName(key.get())));
  }
}

Result<PrivateKey> decodePrivateKey(std::string_view pem) {
  auto bio = ssl::MemoryBio(pem);
  auto block = nextPemBlock(bio.get());
  if (!block) return Error("failed to decode PEM block containing private key");
  const auto& [type, der] = *block;
  // The label only decides whether the block is a private key at all: "EC PRIVATE KEY" passes
  // through its suffix, "CERTIFICATE" does not. Which format the bytes have is found out by the
  // attempts below, whatever the label says.
  if (type != "PRIVATE KEY" && !endsWith(type, " PRIVATE KEY"))
    return Error(Sprintf("unknown PEM header %q", type));

  // PKCS #1 is tried first. The check of the key id turns down a key of another type that the
  // parser may hand back, leaving it to the next attempts.
  if (auto rsa =
          parseWhole(der, [](const unsigned char** p,
                             long n) { return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n); });
      rsa && EVP_PKEY_get_base_id(rsa.get()) == EVP_PKEY_RSA)
    return ssl::Share(std::move(rsa));

  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())),
        PKCS8_PRIV_KEY_INFO_free);
    ERR_clear_error();
    if (p8) {
      ssl::PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
      ERR_clear_error();
      // Once the wrapper has opened and yielded a key, its type is final: an unsupported one ends
      // here with an error that names it. Bytes that are not PKCS #8 fall through to the SEC 1
      // attempt.
      if (key) {
        int id = EVP_PKEY_get_base_id(key.get());
        if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519)
          return ssl::Share(std::move(key));
        return Error(Sprintf("found unknown private key type in PKCS#8 wrapping: %s",
                             keyTypeName(key.get())));
      }
    }
  }

  if (auto ec = parseWhole(der, [](const unsigned char** p,
                                   long n) { return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n); });
      ec && EVP_PKEY_get_base_id(ec.get()) == EVP_PKEY_EC)
    return ssl::Share(std::move(ec));

  return Error("unknown private key type");
}

Result<std::vector<X509Cert>> parseCertsFromPEMBundle(std::string_view bundle) {
  auto bio = ssl::MemoryBio(bundle);
  std::vector<X509Cert> certs;
  // The loop ends when nextPemBlock yields none. One certificate that fails to parse fails the
  // whole bundle, even if others were read before it.
  while (auto block = nextPemBlock(bio.get())) {
    const auto& [type, der] = *block;
    if (type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return Error("x509: " + ssl::LastError("malformed certificate"));
    // The shared pointer takes over the certificate and releases it with X509_free when its last
    // copy goes.
    certs.emplace_back(cert, X509_free);
  }
  // An empty result is an error, so a caller that gets a list can rely on at least one
  // certificate.
  if (certs.empty()) return Error("no certificates found in bundle");
  return certs;
}

std::string derOf(X509* cert) {
  return ssl::DerBytes([&](unsigned char** out) { return i2d_X509(cert, out); });
}

// The certificates are fed into one digest with nothing between them, so their order counts: the
// same two certificates swapped give a different hash. An empty chain yields the digest of no
// data.
std::string hashCertificateChain(const std::vector<std::string>& derChain) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& der : derChain) EVP_DigestUpdate(ctx.get(), der.data(), der.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte is taken as unsigned so that the shift cannot produce a negative index. The byte
  // 0xAF gives 10 and 15, hence "af"; 0x05 gives 0 and 5, hence "05".
  for (unsigned char b : std::string_view(reinterpret_cast<char*>(digest), len)) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

// The kind of address follows from the length alone, 4 bytes for IPv4 and 16 for IPv6. With any
// other length the text is empty, and sanNames still adds that empty entry to its list.
std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* d = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  if (n == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(d, d + 4, b.begin());
    return boost::asio::ip::address_v4(b).to_string();
  }
  if (n == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(d, d + 16, b.begin());
    return boost::asio::ip::address_v6(b).to_string();
  }
  return {};
}

// The text is taken by its stored length and not up to a NUL, so a NUL inside the name stays in
// the string instead of cutting it short.
std::string ia5Text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

SanNames sanNames(const GENERAL_NAMES* gens) {
  SanNames out;
  // A null list counts as an empty one. The callers rely on this, since a certificate or request
  // without the extension gives them a null pointer.
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    switch (g->type) {
      case GEN_DNS:
        out.dns.push_back(ia5Text(g->d.dNSName));
        break;
      case GEN_EMAIL:
        out.emails.push_back(ia5Text(g->d.rfc822Name));
        break;
      case GEN_IPADD:
        out.ips.push_back(ipText(g->d.iPAddress));
        break;
      case GEN_URI:
        out.uris.push_back(ia5Text(g->d.uniformResourceIdentifier));
        break;
      // Other kinds, such as directory names, are skipped.
      default:
        break;
    }
  }
  return out;
}

SanNames sanNamesOf(X509* cert) {
  ssl::GeneralNamesPtr gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  return sanNames(gens.get());
}

SanNames sanNamesOf(const CertificateRequest& csr) {
  // Both a default-made request and one without extensions give empty lists instead of an error.
  if (!csr.req) return {};
  ssl::ExtensionStackPtr exts(X509_REQ_get_extensions(csr.req.get()));
  if (!exts) return {};
  ssl::GeneralNamesPtr gens(static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  return sanNames(gens.get());
}

std::vector<std::string> namesFromCSR(const CertificateRequest& csr) {
  std::vector<std::string> names;
  SanNames san = sanNamesOf(csr);
  for (auto* list : {&san.dns, &san.emails, &san.ips, &san.uris})
    names.insert(names.end(), list->begin(), list->end());
  return names;
}

namespace {

bool isUri(const std::string& name) {
  // A URL with a scheme and a "/" somewhere: "urn:a/b", "https://host/path".
  if (name.find('/') == std::string::npos) return false;
  // What stands before the first colon is the scheme. It must not be empty, must begin with a
  // letter and may go on with digits, "+", "-" or ".": "a1:/x" passes, while "1a:/x" and ":/x" do
  // not.
  auto colon = name.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = name[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

GENERAL_NAME* ia5Name(int type, const std::string& text) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
  // The set0 call hands the string over to the name, so it must not be freed here. The caller in
  // turn owns the returned name.
  GENERAL_NAME_set0_value(g, type, s);
  return g;
}

// Ed25519 hashes internally, and signing with it requires a null digest. For EC keys the digest
// grows with the curve: 256 bits take SHA-256, 384 take SHA-384 and 521 take SHA-512. RSA keys
// take SHA-256 at every size.
const EVP_MD* digestFor(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return nullptr;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

}  // namespace

Result<CertificateRequest> generateCSR(const PrivateKey& key, const std::vector<std::string>& names,
                                       bool mustStaple) {
  ssl::X509ReqPtr req(X509_REQ_new());
  // The version field counts from zero, so 0 is version 1, the one PKCS #10 defines.
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_pubkey(req.get(), key.get());

  ssl::GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
  // Entries go in the order of their kinds, as the request lists them.
  std::vector<GENERAL_NAME*> dns, emails, ips, uris;
  for (const auto& name : names) {
    // The order of these tests decides the kind: an address is recognised first, then "@" and then
    // a URI. Whatever is left becomes a DNS name without further checks, wildcards such as
    // "*.h.test" included.
    if (auto ip = platform::net::ParseIP(name)) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
      // The address is stored in binary, 4 or 16 bytes, which is the length ipText later tells the
      // two kinds apart by.
      if (ip->is_v4()) {
        auto b = ip->to_v4().to_bytes();
        ASN1_OCTET_STRING_set(o, b.data(), static_cast<int>(b.size()));
      } else {
        auto b = ip->to_v6().to_bytes();
        ASN1_OCTET_STRING_set(o, b.data(), static_cast<int>(b.size()));
      }
      GENERAL_NAME_set0_value(g, GEN_IPADD, o);
      ips.push_back(g);
    } else if (name.find('@') != std::string::npos) {
      emails.push_back(ia5Name(GEN_EMAIL, name));
    } else if (isUri(name)) {
      uris.push_back(ia5Name(GEN_URI, name));
    } else {
      dns.push_back(ia5Name(GEN_DNS, name));
    }
  }
  // Pushing hands each name to gens, which then frees them all together.
  for (auto* list : {&dns, &emails, &ips, &uris})
    for (GENERAL_NAME* g : *list) sk_GENERAL_NAME_push(gens.get(), g);

  ssl::ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
  // Without names the extension is left out instead of being written with an empty list.
  // X509V3_EXT_i2d encodes the names into the extension, so gens can be released straight
  // afterwards.
  if (sk_GENERAL_NAME_num(gens.get()) > 0)
    sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
  gens.reset();
  if (mustStaple) {
    static const unsigned char feature[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ssl::Asn1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.24", 1));
    ssl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), feature, sizeof feature);
    // The new extension holds copies of the identifier and the value, which is why their owners
    // may free them at the end of this block. The 0 marks it as not critical.
    sk_X509_EXTENSION_push(exts.get(),
                           X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
  }
  // The extensions are encoded into the request here, so the stack is no longer needed after this
  // call. An empty stack adds nothing.
  if (sk_X509_EXTENSION_num(exts.get()) > 0) X509_REQ_add_extensions(req.get(), exts.get());
  exts.reset();

  // The signature covers the public key and the extensions, so signing has to come after every
  // change to the request.
  if (X509_REQ_sign(req.get(), key.get(), digestFor(key.get())) <= 0)
    return Error("x509: " + ssl::LastError("signing certificate request failed"));
  CertificateRequest out;
  out.der = ssl::DerBytes([&](unsigned char** o) { return i2d_X509_REQ(req.get(), o); });
  const unsigned char* p = reinterpret_cast<const unsigned char*>(out.der.data());
  // The request handed out is parsed from the DER bytes handed out with it, so that both members
  // describe exactly the same signed content.
  X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(out.der.size()));
  if (!parsed) return Error("x509: " + ssl::LastError("parsing certificate request failed"));
  out.req.reset(parsed, X509_REQ_free);
  return out;
}

Result<PrivateKey> StandardKeyGenerator::GenerateKey() {
  EVP_PKEY* key = nullptr;
  // An empty type means P-256, the same as the default of the constructor.
  if (Type.empty() || Type == P256) {
    key = EVP_EC_gen("P-256");
  } else if (Type == P384) {
    key = EVP_EC_gen("P-384");
  } else if (Type == ED25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (Type == RSA2048) {
    key = EVP_RSA_gen(2048);
  } else if (Type == RSA4096) {
    key = EVP_RSA_gen(4096);
  } else if (Type == RSA8192) {
    key = EVP_RSA_gen(8192);
  } else {
    return Error(Sprintf("unrecognized or unsupported key type: %s", Type));
  }
  // Each of the generators reports failure with a null key, so one check serves them all. An
  // unknown type has already returned before anything was allocated.
  if (!key) return Error(ssl::LastError("key generation failed"));
  return ssl::Share(ssl::PkeyPtr(key));
}

}  // namespace quelt::pellory
