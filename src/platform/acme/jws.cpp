/*
 * Turns an account key and a request into the signed JSON an ACME server verifies. Functions that
 * take the account key first reach algOf, directly or through Jwk, so the digest, the header's alg
 * and the width of EC numbers come from one choice. SignFlattened encodes header and payload,
 * signs the two joined by a dot and sends those same encoded strings. JwkThumbprint and
 * SignExternalAccountBinding both serialise what Jwk returns, so a member added there changes the
 * thumbprint and the binding too. Nothing is kept between calls.
 */
#include "platform/acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/base64.h"

namespace quelt::platform::acme {

namespace {

struct Alg {
  std::string name;
  const EVP_MD* md;
  // Also the length in bytes of r and of s in a signature: 32 gives an ES256 signature of 64
  // bytes, 48 an ES384 one of 96.
  int coordSize;  // 0 for RSA
};

// Curves are matched under both their OpenSSL and their NIST names. A null key has an error of its
// own; another key type, another curve or an unreadable group name ends in the shared one. The
// digests are OpenSSL's own constant objects, so an Alg can be copied and needs no freeing.
Result<Alg> algOf(EVP_PKEY* key) {
  if (!key) return Error("acme: no account key");
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return Alg{"RS256", EVP_sha256(), 0};
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      if (!EVP_PKEY_get_group_name(key, group, sizeof group, &len)) break;
      std::string_view g(group, len);
      if (g == "prime256v1" || g == "P-256") return Alg{"ES256", EVP_sha256(), 32};
      if (g == "secp384r1" || g == "P-384") return Alg{"ES384", EVP_sha384(), 48};
      break;
    }
    default:
      break;
  }
  return Error("acme: unsupported account key type");
}

// Big-endian bytes, padded with zeros on the left up to `size`. A size of 0 takes the shortest
// form: the exponent 65537 becomes the three bytes 01 00 01. With size 32, a number that fits in
// 31 bytes still gives 32, the first of them zero.
std::string bnBytes(const BIGNUM* bn, int size) {
  int n = size > 0 ? size : BN_num_bytes(bn);
  std::string out(std::size_t(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

Result<std::string> bnParam(EVP_PKEY* key, const char* name, int size) {
  BIGNUM* raw = nullptr;
  const bool read = EVP_PKEY_get_bn_param(key, name, &raw);
  // OpenSSL allocates the number because `raw` starts null; the smart pointer takes it before the
  // result is tested, so both ways out free it.
  ssl::BignumPtr bn(raw);
  if (!read) return Error("acme: reading the account key");
  return okValue(bnBytes(bn.get(), size));
}

Result<std::string> signBytes(EVP_PKEY* key, const Alg& alg, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest size a signature
  // can have.
  if (EVP_DigestSignInit(md.get(), nullptr, alg.md, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return Error("acme: signing: " + ssl::LastError());
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Error("acme: signing: " + ssl::LastError());
  // A DER signature varies in length with r and s, so the second call may write fewer bytes than
  // were reserved.
  sig.resize(len);
  if (alg.coordSize == 0) return okValue(std::move(sig));
  // JWS carries r and s as fixed-size big-endian numbers, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  // The parser moves the pointer it is given, hence the separate `p`.
  ssl::EcdsaSigPtr ec(d2i_ECDSA_SIG(nullptr, &p, long(sig.size())));
  if (!ec) return Error("acme: signing: malformed ECDSA signature");
  return okValue(bnBytes(ECDSA_SIG_get0_r(ec.get()), alg.coordSize) +
                 bnBytes(ECDSA_SIG_get0_s(ec.get()), alg.coordSize));
}

}  // namespace

// The bytes FB FF encode to "+/8=" in plain base64 and leave here as "-_8".
std::string Base64URL(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

// Strict about the alphabet: the plain base64 characters and any padding are refused, then the
// padding is restored from the length. "-_8" has three characters and so becomes "+/8=" for the
// decoder.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  while (s.size() % 4) s += '=';
  return Base64Decode(s);
}

Result<std::string> JwsAlgorithm(EVP_PKEY* key) {
  auto alg = algOf(key);
  if (!alg) return alg.error();
  return okValue(alg->name);
}

Result<nlohmann::json> Jwk(EVP_PKEY* key) {
  auto alg = algOf(key);
  if (!alg) return alg.error();
  nlohmann::json jwk;
  if (alg->coordSize == 0) {
    auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!n || !e) return Error("acme: reading the account key");
    // JWK wants RSA numbers without leading zero bytes, so n and e were read with size 0; EC
    // coordinates below must keep their full width instead.
    jwk = {{"e", Base64URL(*e)}, {"kty", "RSA"}, {"n", Base64URL(*n)}};
  } else {
    auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, alg->coordSize);
    auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, alg->coordSize);
    if (!x || !y) return Error("acme: reading the account key");
    jwk = {{"crv", alg->coordSize == 32 ? "P-256" : "P-384"},
           {"kty", "EC"},
           {"x", Base64URL(*x)},
           {"y", Base64URL(*y)}};
  }
  return okValue(std::move(jwk));
}

Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  auto jwk = Jwk(key);
  if (!jwk) return jwk.error();
  // nlohmann::json keeps object members sorted, which is the canonical order.
  std::string canonical = jwk->dump();
  // The thumbprint uses SHA-256 for every key, including a P-384 key whose signatures use SHA-384.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  return okValue(Base64URL(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}

Result<std::string> SignFlattened(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload) {
  auto alg = algOf(key);
  if (!alg) return alg.error();
  nlohmann::json header = {{"alg", alg->name}, {"nonce", nonce}, {"url", url}};
  // The header carries either the key or the account URL, never both: before registration the CA
  // has no URL by which to look the key up.
  if (kid.empty()) {
    auto jwk = Jwk(key);
    if (!jwk) return jwk.error();
    header["jwk"] = *jwk;
  } else {
    header["kid"] = kid;
  }
  std::string protectedB64 = Base64URL(header.dump());
  std::string payloadB64 = Base64URL(payload);
  // The signature covers the encoded text, not the JSON, so these exact strings must go into the
  // body. An empty payload leaves the signed text ending in the dot.
  auto sig = signBytes(key, *alg, protectedB64 + "." + payloadB64);
  if (!sig) return sig.error();
  nlohmann::json out = {
      {"protected", protectedB64}, {"payload", payloadB64}, {"signature", Base64URL(*sig)}};
  return okValue(out.dump());
}

Result<nlohmann::json> SignExternalAccountBinding(std::string_view keyID, std::string_view macKey,
                                                  EVP_PKEY* accountKey, std::string_view url) {
  // The payload is the public account key, which ties it to the external account; the MAC key
  // signs it and does not appear in the result. This header has no nonce.
  auto jwk = Jwk(accountKey);
  if (!jwk) return jwk.error();
  nlohmann::json header = {{"alg", "HS256"}, {"kid", keyID}, {"url", url}};
  std::string input = Base64URL(header.dump()) + "." + Base64URL(jwk->dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), macKey.data(), int(macKey.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen))
    return Error("acme: signing the external account binding: " + ssl::LastError());
  // base64url never contains a dot, so the first one is the separator, and splitting there returns
  // exactly the two strings that were signed.
  auto dot = input.find('.');
  nlohmann::json out = {
      {"protected", input.substr(0, dot)},
      {"payload", input.substr(dot + 1)},
      {"signature", Base64URL(std::string_view(reinterpret_cast<char*>(mac), macLen))}};
  return okValue(std::move(out));
}

}  // namespace quelt::platform::acme
