// TLS 1.3 record protection of our own, for a session whose handshake OpenSSL ran: a record is
// sealed straight from the caller's buffers into the transport's and opened from the transport's
// buffer into the caller's, without OpenSSL's copies through its record buffers and its work per
// call. The traffic secrets come from OpenSSL's key log callback, which contexts made by
// CaptureTrafficSecrets install; they never leave the session's memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quelt::platform::net {

namespace asio = boost::asio;

inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxRecordPlaintext = 16384;
inline constexpr std::size_t kMaxRecordBody = kMaxRecordPlaintext + 256;
inline constexpr std::size_t kRecordTag = 16;
// Header, the inner content type and the tag: what a record adds to its content.
inline constexpr std::size_t kRecordOverhead = kRecordHeader + 1 + kRecordTag;

enum class RecordType : std::uint8_t { Alert = 21, Handshake = 22, ApplicationData = 23 };

// The AEAD and hash of a TLS 1.3 suite.
struct RecordSuite {
  const EVP_CIPHER* cipher;
  const EVP_MD* md;
  std::size_t keyLength;
};
// The suite negotiated, when it is one of TLS 1.3's AES-GCM and ChaCha20-Poly1305 suites.
const RecordSuite* RecordSuiteOf(const SSL_CIPHER* cipher);

// The application traffic secrets of both sides, as the key log reports them during a
// handshake. Wiped when destroyed or taken.
struct TrafficSecrets {
  std::uint8_t client[EVP_MAX_MD_SIZE];
  std::uint8_t server[EVP_MAX_MD_SIZE];
  std::size_t clientLength = 0;
  std::size_t serverLength = 0;
  TrafficSecrets() = default;
  TrafficSecrets(const TrafficSecrets&) = delete;
  TrafficSecrets& operator=(const TrafficSecrets&) = delete;
  ~TrafficSecrets() { wipe(); }
  void wipe();
};

// Makes the context's handshakes report their traffic secrets to the TrafficSecrets that
// AttachTrafficSecrets gave their SSL object. Called on a context before it is shared.
void CaptureTrafficSecrets(SSL_CTX* ctx);
void AttachTrafficSecrets(SSL* ssl, TrafficSecrets* secrets);

// One direction of a connection: its traffic secret, key, IV and record number.
class RecordKeys {
 public:
  RecordKeys() = default;
  RecordKeys(const RecordKeys&) = delete;
  RecordKeys& operator=(const RecordKeys&) = delete;
  ~RecordKeys();

  // Keys from a traffic secret, for sealing or for opening records, whose next record number is
  // `sequence` (records another layer already protected under them).
  bool init(const RecordSuite& suite, std::span<const std::uint8_t> secret, bool seal,
            std::uint64_t sequence = 0);
  // The next generation of keys (KeyUpdate); the record number starts again at 0.
  bool update();
  // Records sealed or opened under the current keys.
  std::uint64_t records() const { return sequence_; }

  // Seals one record of `type` whose content is the bytes of `pieces` (at most
  // kMaxRecordPlaintext) at `out`, which has room for them plus kRecordOverhead. Returns the
  // record's size, 0 when it could not be sealed.
  std::size_t seal(RecordType type, std::span<const asio::const_buffer> pieces, std::uint8_t* out);
  // Opens the record at `record` (header and whole body) into `out`, which has room for the body
  // less the tag and may be the body itself. Returns the inner plaintext's length (content, type
  // and padding), nothing when the record is not authentic.
  std::optional<std::size_t> open(const std::uint8_t* record, std::uint8_t* out);
  // How many of the records in `bytes` (whole ones, as another layer wrote them) open in turn
  // under these keys, which move past them. Records under earlier keys may come first while none
  // has opened yet; after that, nothing when a record does not open or is cut short.
  std::optional<std::uint64_t> countOpened(std::span<const std::uint8_t> bytes);

 private:
  bool rekey();
  void nonce(std::uint8_t* out) const;

  const RecordSuite* suite_ = nullptr;
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::uint8_t secret_[EVP_MAX_MD_SIZE] = {};
  std::size_t secretLength_ = 0;
  std::uint8_t iv_[12] = {};
  std::uint64_t sequence_ = 0;
  bool seal_ = true;
};

}  // namespace quelt::platform::net
