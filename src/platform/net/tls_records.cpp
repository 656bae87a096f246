/*
 * Protects and opens TLS 1.3 records with keys derived from the secrets OpenSSL reports during its
 * handshake. The key log callback decodes each side's application secret into the TrafficSecrets
 * attached to the connection. A RecordKeys is then initialised with one of them and derives its
 * key and IV, and from there each record sealed or opened uses the next record number in its
 * nonce. That number must stay in step with the peer's, so it moves only on success and restarts
 * with each new key. Secrets, keys and scratch plaintext are wiped after use.
 */
#include "platform/net/tls_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace quelt::platform::net {
namespace {

// Cipher, hash and key length in bytes for each suite. A failed fetch leaves a null pointer, which
// usable() turns into "no suite".
struct Suites {
  RecordSuite aes128{EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
                     EVP_MD_fetch(nullptr, "SHA256", nullptr), 16};
  RecordSuite aes256{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
                     EVP_MD_fetch(nullptr, "SHA384", nullptr), 32};
  RecordSuite chacha{EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
                     EVP_MD_fetch(nullptr, "SHA256", nullptr), 32};
};

const Suites& suites() {
  static const Suites s;  // fetched once: implicit fetches per use cost more than the crypto
  return s;
}

const RecordSuite* usable(const RecordSuite& s) {
  return s.cipher && s.md ? &s : nullptr;
}

// HKDF-Expand-Label(secret, label, "", length) of RFC 8446, section 7.1.
bool expandLabel(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                 std::uint8_t* out, std::size_t length) {
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!hkdf) return false;
  constexpr std::string_view prefix = "tls13 ";
  // Room for the output length (2), the label length (1), a label of up to 255 and the context
  // length (1). For a 16-byte "key" the bytes are 0, 16, 9, "tls13 key", 0: 13 in all.
  std::uint8_t info[2 + 1 + 255 + 1];
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(length >> 8);
  info[n++] = static_cast<std::uint8_t>(length);
  info[n++] = static_cast<std::uint8_t>(prefix.size() + label.size());
  std::memcpy(info + n, prefix.data(), prefix.size());
  n += prefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // empty context
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return false;
  // The secret is already a pseudorandom key; running the extract step as well would give keys
  // that differ from the peer's.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, n),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out, length, params) == 1;
}

int secretsIndex() {
  // No free callback: the SSL object only borrows the TrafficSecrets, whose owner must keep it
  // alive while it is attached.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key log line: "<label> <client random> <secret>", all but the label in hexadecimal.
void logSecret(const SSL* ssl, const char* line) {
  // The callback belongs to the context, so it also runs for connections with nothing attached;
  // those are skipped.
  auto* secrets = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secretsIndex()));
  if (!secrets) return;
  std::string_view text(line);
  std::uint8_t* into = nullptr;
  std::size_t* length = nullptr;
  // The trailing space makes the whole label match. Handshake secrets and other key log lines fall
  // through to the return.
  if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    into = secrets->client;
    length = &secrets->clientLength;
  } else if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    into = secrets->server;
    length = &secrets->serverLength;
  } else {
    return;
  }
  auto hex = text.substr(text.rfind(' ') + 1);
  *length = 0;
  // The length stays 0 until the whole secret is decoded, so a reader finds a complete secret or
  // none. A SHA-384 secret has 96 digits and gives 48 bytes; the bound keeps the writes inside the
  // array.
  if (hex.size() % 2 != 0 || hex.size() / 2 > EVP_MAX_MD_SIZE) return;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Erases what was decoded before the bad digit.
      OPENSSL_cleanse(into, EVP_MAX_MD_SIZE);
      return;
    }
    // The digits "a7" give 10 << 4 | 7, which is 167.
    into[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  *length = hex.size() / 2;
}

}  // namespace

const RecordSuite* RecordSuiteOf(const SSL_CIPHER* cipher) {
  if (!cipher) return nullptr;
  switch (SSL_CIPHER_get_id(cipher)) {
    case TLS1_3_CK_AES_128_GCM_SHA256:
      return usable(suites().aes128);
    case TLS1_3_CK_AES_256_GCM_SHA384:
      return usable(suites().aes256);
    case TLS1_3_CK_CHACHA20_POLY1305_SHA256:
      return usable(suites().chacha);
    // TLS 1.2 ciphers and the other TLS 1.3 suites end here, so a caller must be ready for null.
    default:
      return nullptr;
  }
}

void TrafficSecrets::wipe() {
  // A plain memset just before destruction could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(client, sizeof client);
  OPENSSL_cleanse(server, sizeof server);
  clientLength = serverLength = 0;
}

void CaptureTrafficSecrets(SSL_CTX* ctx) {
  // A context has a single key log callback, so this replaces one set earlier.
  SSL_CTX_set_keylog_callback(ctx, &logSecret);
}

void AttachTrafficSecrets(SSL* ssl, TrafficSecrets* secrets) {
  SSL_set_ex_data(ssl, secretsIndex(), secrets);
}

RecordKeys::~RecordKeys() {
  OPENSSL_cleanse(secret_, sizeof secret_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool RecordKeys::init(const RecordSuite& suite, std::span<const std::uint8_t> secret, bool seal,
                      std::uint64_t sequence) {
  // A traffic secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384. The
  // check also bounds the copy below.
  if (secret.empty() || secret.size() != static_cast<std::size_t>(EVP_MD_get_size(suite.md)))
    return false;
  suite_ = &suite;
  seal_ = seal;
  std::memcpy(secret_, secret.data(), secret.size());
  secretLength_ = secret.size();
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_ || !rekey()) return false;
  // Must follow rekey(), which sets the number to 0.
  sequence_ = sequence;
  return true;
}

// Derives key and IV from the current secret and loads the key into the cipher context. The IV is
// left out there because each record supplies its own nonce.
bool RecordKeys::rekey() {
  std::uint8_t key[32];
  std::span<const std::uint8_t> secret(secret_, secretLength_);
  bool ok =
      suite_->keyLength <= sizeof key &&
      expandLabel(suite_->md, secret, "key", key, suite_->keyLength) &&
      expandLabel(suite_->md, secret, "iv", iv_, sizeof iv_) &&
      EVP_CipherInit_ex(ctx_.get(), suite_->cipher, nullptr, key, nullptr, seal_ ? 1 : 0) == 1;
  // Reached on failure too, so the key never stays on the stack.
  OPENSSL_cleanse(key, sizeof key);
  sequence_ = 0;
  return ok;
}

bool RecordKeys::update() {
  // The old secret is the input, so the new one is derived aside. If that fails, the current
  // generation is untouched; if rekey() fails, the secret has already moved on.
  std::uint8_t next[EVP_MAX_MD_SIZE];
  if (!expandLabel(suite_->md, std::span(secret_, secretLength_), "traffic upd", next,
                   secretLength_))
    return false;
  std::memcpy(secret_, next, secretLength_);
  OPENSSL_cleanse(next, sizeof next);
  return rekey();
}

// The record number, big-endian in the IV's last eight bytes, XORed with the IV.
void RecordKeys::nonce(std::uint8_t* out) const {
  std::memcpy(out, iv_, sizeof iv_);
  // Record 258 (0x0102) changes out[11] by 2 and out[10] by 1. The first four bytes are always the
  // IV's own.
  for (int i = 0; i < 8; ++i)
    out[sizeof iv_ - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

std::size_t RecordKeys::seal(RecordType type, std::span<const asio::const_buffer> pieces,
                             std::uint8_t* out) {
  // The total is needed first, because the header holding the length is authenticated before any
  // content is encrypted.
  std::size_t content = 0;
  for (const auto& p : pieces) content += p.size();
  // A record number may never repeat under one key.
  if (!ctx_ || content > kMaxRecordPlaintext ||
      sequence_ == std::numeric_limits<std::uint64_t>::max())
    return 0;
  // With 100 bytes of content the body is 100 + 1 + 16 = 117 and the record 122 bytes.
  const std::size_t body = content + 1 + kRecordTag;
  // The outer type is ApplicationData whatever `type` is; the real one is encrypted after the
  // content. The version bytes are fixed by TLS 1.3.
  out[0] = static_cast<std::uint8_t>(RecordType::ApplicationData);
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<std::uint8_t>(body >> 8);
  out[4] = static_cast<std::uint8_t>(body);
  std::uint8_t iv[sizeof iv_];
  nonce(iv);
  auto* ctx = ctx_.get();
  int n = 0;
  // Null cipher and key keep the loaded key and change only the nonce. The update without an
  // output buffer feeds the header in as additional data.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, out, kRecordHeader) != 1)
    return 0;
  std::uint8_t* at = out + kRecordHeader;
  for (const auto& p : pieces) {
    // An empty buffer may carry a null pointer, which has a meaning of its own to the cipher call.
    if (p.size() == 0) continue;
    if (EVP_EncryptUpdate(ctx, at, &n, static_cast<const std::uint8_t*>(p.data()),
                          static_cast<int>(p.size())) != 1)
      return 0;
    at += n;
  }
  const auto inner = static_cast<std::uint8_t>(type);
  if (EVP_EncryptUpdate(ctx, at, &n, &inner, 1) != 1) return 0;
  at += n;
  if (EVP_EncryptFinal_ex(ctx, at, &n) != 1) return 0;
  at += n;
  // The tag goes right after the encrypted type byte, so the position is checked before it is
  // written.
  if (at != out + kRecordHeader + content + 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kRecordTag), at) != 1)
    return 0;
  ++sequence_;
  return kRecordHeader + body;
}

std::optional<std::size_t> RecordKeys::open(const std::uint8_t* record, std::uint8_t* out) {
  // Reads the length from the header, so the caller must already hold the 5 header bytes and the
  // whole body. A body of 16 bytes or less has no room for the inner type; the upper limit is
  // 16640.
  const std::size_t body = std::size_t{record[3]} << 8 | record[4];
  if (!ctx_ || body <= kRecordTag || body > kMaxRecordBody ||
      sequence_ == std::numeric_limits<std::uint64_t>::max())
    return std::nullopt;
  const std::size_t sealed = body - kRecordTag;
  std::uint8_t iv[sizeof iv_];
  nonce(iv);
  // The tag is copied: `out` may be the body itself, and OpenSSL wants a writable pointer.
  std::uint8_t tag[kRecordTag];
  std::memcpy(tag, record + kRecordHeader + sealed, kRecordTag);
  auto* ctx = ctx_.get();
  int n = 0, last = 0;
  // Plaintext reaches `out` before the final call checks the tag, so on failure the contents of
  // `out` must not be used.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kRecordTag), tag) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &n, record, kRecordHeader) != 1 ||
      EVP_DecryptUpdate(ctx, out, &n, record + kRecordHeader, static_cast<int>(sealed)) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + n, &last) != 1 || static_cast<std::size_t>(n + last) != sealed)
    return std::nullopt;
  // A record that fails leaves the number alone; countOpened depends on this to try the next
  // record under the same one.
  ++sequence_;
  return sealed;
}

std::optional<std::uint64_t> RecordKeys::countOpened(std::span<const std::uint8_t> bytes) {
  // Opening needs somewhere to write, but only the count is wanted; the plaintext is wiped at the
  // end.
  std::vector<std::uint8_t> plain(kMaxRecordBody);
  std::uint64_t count = 0;
  bool sure = true;
  while (sure && !bytes.empty()) {
    // Zero stands for an incomplete header; a real record is at least 5 bytes, so the two cannot
    // be confused.
    const std::size_t size =
        bytes.size() < kRecordHeader ? 0 : kRecordHeader + (std::size_t{bytes[3]} << 8 | bytes[4]);
    if (size == 0 || bytes.size() < size) {
      sure = false;
    } else if (bytes[0] == static_cast<std::uint8_t>(RecordType::ApplicationData) &&
               open(bytes.data(), plain.data())) {
      ++count;
    } else {
      // Skipping is allowed only while the number is 0. One record under earlier keys followed by
      // two under these gives 2; a foreign record after those two gives nothing. Keys initialised
      // at a later number allow no skipping.
      sure = sequence_ == 0;
    }
    if (sure) bytes = bytes.subspan(size);
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  // Empty input gives a count of 0, which differs from nothing.
  return sure ? std::optional(count) : std::nullopt;
}

}  // namespace quelt::platform::net
