/*
 * Checks how OCSP responses are accepted, judged fresh, fetched and stapled. Leaves, responders
 * and signed responses are built in memory with OpenSSL, and the present time is passed in, so a
 * test can shift it instead of waiting. The parsing and freshness tests work on values alone; the
 * stapling tests write a response to a temporary store or serve one from a local HTTP server, then
 * look at the certificate's staple and at what the store holds. Since a response names its
 * certificate by issuer and serial, leaves of one CA need distinct serials.
 */
#include "pellory/ocsp.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "pellory/filestorage.h"
#include "pellory/keys.h"
#include "pellory_support.h"
#include "support/http_test_server.h"

namespace quelt::pellory::testing {
namespace {

using Status = OCSPResponse::Status;

// A leaf signed by the local CA; `aia` is an authorityInfoAccess value such as
// "OCSP;URI:http://127.0.0.1:1/".
struct Leaf {
  X509Cert cert;
  PrivateKey key;
};

// Null usage arguments and an empty `aia` leave that extension out. Validity starts one hour
// before the real time, so a `notAfter` of a minute ago gives an expired certificate whose end
// still follows its start.
Leaf makeLeaf(LocalCA& ca, long serial, const std::string& aia, WallTime notAfter,
              const char* extendedKeyUsage = nullptr, const char* keyUsage = nullptr) {
  Leaf out;
  out.key = *StandardKeyGenerator(P256).GenerateKey();
  out.cert.reset(X509_new(), X509_free);
  X509* c = out.cert.get();
  // Value 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  ASN1_TIME_set(X509_getm_notAfter(c), std::chrono::system_clock::to_time_t(notAfter));
  X509_set_pubkey(c, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf.test"), -1, -1, 0);
  // Name only: what ties a leaf to one CA rather than to another of the same name is the signature
  // below.
  X509_set_issuer_name(c, X509_get_subject_name(ca.cert()));
  if (!aia.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, aia.c_str());
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:leaf.test");
  X509_add_ext(c, san, -1);
  X509_EXTENSION_free(san);
  if (extendedKeyUsage) {
    X509_EXTENSION* eku =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, extendedKeyUsage);
    X509_add_ext(c, eku, -1);
    X509_EXTENSION_free(eku);
  }
  if (keyUsage) {
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, keyUsage);
    X509_add_ext(c, ku, -1);
    X509_EXTENSION_free(ku);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(c, ca.key(), EVP_sha256());
  return out;
}

std::string pemOf(X509* c) {
  auto bio = platform::ssl::WritableBio();
  PEM_write_bio_X509(bio.get(), c);
  return platform::ssl::BioText(bio.get());
}

// A DER response about `subject` (as issued by `issuer`), signed with `signKey` under the name
// of `signer` (carried in the response when `withSigner`).
std::string response(X509* subject, X509* issuer, X509* signer, EVP_PKEY* signKey, int status,
                     WallTime thisUpdate, std::optional<WallTime> nextUpdate,
                     bool withSigner = false) {
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  // The id holds hashes of the issuer's name and key plus the subject's serial. A sibling leaf
  // differs in the serial, a CA with the same name in the key hash.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), subject, issuer);
  ASN1_TIME* thisT = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(thisUpdate));
  ASN1_TIME* nextT = nextUpdate
                         ? ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(*nextUpdate))
                         : nullptr;
  // A revoked status needs a revocation time, and thisUpdate serves for it. `revT` is only an
  // alias, so it is not freed below.
  ASN1_TIME* revT = status == V_OCSP_CERTSTATUS_REVOKED ? thisT : nullptr;
  OCSP_basic_add1_status(basic, id, status, 0, revT, thisT, nextT);
  // OCSP_NOCERTS leaves the signer's certificate out, which is enough when the issuer itself
  // signs. A delegated responder must send its own, as the checking side holds only the issuer.
  OCSP_basic_sign(basic, signer, signKey, EVP_sha256(), nullptr, withSigner ? 0 : OCSP_NOCERTS);
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* der = nullptr;
  // With `der` null, i2d allocates the buffer, which OPENSSL_free releases. DER can contain zero
  // bytes, hence the explicit length.
  int n = i2d_OCSP_RESPONSE(resp, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  OCSP_RESPONSE_free(resp);
  OCSP_BASICRESP_free(basic);
  OCSP_CERTID_free(id);
  ASN1_TIME_free(thisT);
  ASN1_TIME_free(nextT);
  return out;
}

// Members are initialised in the order they stand, so both CAs and `now` must come before the
// leaves. Both CAs carry the same subject name and differ in their keys.
class OCSPTest : public ::testing::Test {
 protected:
  LocalCA ca;
  LocalCA stranger;
  WallTime now = std::chrono::system_clock::now();
  Leaf leaf = makeLeaf(ca, 7, "OCSP;URI:http://127.0.0.1:1/ocsp", now + 48h);
  Leaf other = makeLeaf(ca, 8, "", now + 48h);
  // Certificates of the same CA: a delegated responder, and ordinary siblings of the leaf.
  Leaf responder = makeLeaf(ca, 9, "", now + 48h, "OCSPSigning");
  Leaf expiredResponder = makeLeaf(ca, 12, "", now - 1min, "OCSPSigning");
  // Has the right extended usage, but a key usage without digitalSignature.
  Leaf enciphermentResponder = makeLeaf(ca, 13, "", now + 48h, "OCSPSigning", "keyEncipherment");
  Leaf serverSibling = makeLeaf(ca, 10, "", now + 48h, "serverAuth");
  Leaf plainSibling = makeLeaf(ca, 11, "", now + 48h);
};

// A revoked answer is still an accepted one: `status` is empty only where parsing must fail. The
// issuer may sign itself or through a certificate it issued, and that one must be unexpired,
// marked for OCSP signing and, if it limits its key usage, allow signatures.
TEST_F(OCSPTest, OnlySignedCurrentResponsesForThisCertificateAreTaken) {
  struct Case {
    const char* what;
    std::string der;
    std::optional<Status> status;  // none: refused
  } cases[] = {
      {"good",
       response(leaf.cert.get(), ca.cert(), ca.cert(), ca.key(), V_OCSP_CERTSTATUS_GOOD, now - 1h,
                now + 1h),
       Status::Good},
      {"revoked",
       response(leaf.cert.get(), ca.cert(), ca.cert(), ca.key(), V_OCSP_CERTSTATUS_REVOKED,
                now - 1h, now + 1h),
       Status::Revoked},
      {"signed by another key",
       response(leaf.cert.get(), ca.cert(), ca.cert(), stranger.key(), V_OCSP_CERTSTATUS_GOOD,
                now - 1h, now + 1h),
       std::nullopt},
      {"signed by another CA",
       response(leaf.cert.get(), ca.cert(), stranger.cert(), stranger.key(), V_OCSP_CERTSTATUS_GOOD,
                now - 1h, now + 1h),
       std::nullopt},
      {"for another certificate",
       response(other.cert.get(), ca.cert(), ca.cert(), ca.key(), V_OCSP_CERTSTATUS_GOOD, now - 1h,
                now + 1h),
       std::nullopt},
      {"expired",
       response(leaf.cert.get(), ca.cert(), ca.cert(), ca.key(), V_OCSP_CERTSTATUS_GOOD, now - 3h,
                now - 1h),
       std::nullopt},
      {"by a responder the issuer made for OCSP",
       response(leaf.cert.get(), ca.cert(), responder.cert.get(), responder.key.get(),
                V_OCSP_CERTSTATUS_REVOKED, now - 1h, now + 1h, true),
       Status::Revoked},
      {"by the responder after its certificate expired",
       response(leaf.cert.get(), ca.cert(), expiredResponder.cert.get(), expiredResponder.key.get(),
                V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 1h, true),
       std::nullopt},
      {"by a responder whose key is for encipherment only",
       response(leaf.cert.get(), ca.cert(), enciphermentResponder.cert.get(),
                enciphermentResponder.key.get(), V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 1h, true),
       std::nullopt},
      {"by a sibling for servers",
       response(leaf.cert.get(), ca.cert(), serverSibling.cert.get(), serverSibling.key.get(),
                V_OCSP_CERTSTATUS_REVOKED, now - 1h, now + 1h, true),
       std::nullopt},
      {"by a sibling without key usages",
       response(leaf.cert.get(), ca.cert(), plainSibling.cert.get(), plainSibling.key.get(),
                V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 1h, true),
       std::nullopt},
      {"not a response", "\x30\x03\x0a\x01\x00garbage", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseOCSPResponseForCert(c.der, leaf.cert.get(), ca.cert(), now);
    if (!c.status) {
      EXPECT_FALSE(parsed) << c.what;
      continue;
    }
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
    EXPECT_EQ(parsed->status, *c.status) << c.what;
  }
}

// The span runs from ThisUpdate to NextUpdate, or to the responder certificate's expiry if that is
// earlier, and a response is fresh during its first half. With 4h the limit is 2h, so an age of 1h
// passes and 3h does not; with the responder ending at 1h the limit is 30 minutes.
TEST_F(OCSPTest, FreshUntilHalfTheValidityEndingEarlyWithTheResponder) {
  struct Case {
    Duration sinceThisUpdate;
    Duration validity;
    std::optional<Duration> responderLeft;  // responder certificate's expiry after thisUpdate
    bool fresh;
  } cases[] = {
      {1h, 4h, std::nullopt, true},
      {3h, 4h, std::nullopt, false},
      {1h, 4h, 1h, false},            // the responder's certificate halves the span to 30 minutes
      {1h, 0h, std::nullopt, false},  // no next update: always fetched again
  };
  for (const auto& c : cases) {
    OCSPResponse r;
    r.status = Status::Good;
    r.ThisUpdate = now - c.sinceThisUpdate;
    if (c.validity > Duration::zero()) r.NextUpdate = r.ThisUpdate + c.validity;
    if (c.responderLeft) r.ResponderNotAfter = r.ThisUpdate + *c.responderLeft;
    EXPECT_EQ(freshOCSP(r, now), c.fresh) << FormatDuration(c.sinceThisUpdate);
  }
}

TEST_F(OCSPTest, StapleComesFromTheStoreWhileFreshAndInvalidFilesAreReplaced) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    TempDir dir;
    FileStorage storage(dir.path());
    // Leaf and issuer: the responder (port 1) cannot be reached, so only the store can staple.
    const std::string bundle = pemOf(leaf.cert.get()) + ca.pem();
    auto key = encodePrivateKey(leaf.key);
    auto cert = makeCertificate(bundle, *key);
    EXPECT_TRUE(cert);
    // ASSERT would use a plain return, which a coroutine does not allow, so the test leaves
    // through co_return.
    if (!cert) co_return;
    // Must be built from the same names and bundle that stapleOCSP gets, or the stored response
    // would lie under another key.
    const std::string storeKey = KeyBuilder::OCSPStaple(cert->Names, bundle);

    // Spans 24 hours from an hour ago, so it is fresh until now + 11h: usable at `now`, stale at
    // the now + 12h used below.
    std::string good = response(leaf.cert.get(), ca.cert(), ca.cert(), ca.key(),
                                V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 23h);
    (void)co_await storage.Store(storeKey, good);
    auto stapled = co_await stapleOCSP(storage, *cert, bundle, now);
    EXPECT_TRUE(stapled && *stapled);
    EXPECT_EQ(cert->Tls.OCSPStaple, good);

    // Past half its validity: asked anew, which fails here and leaves the record unstapled.
    Certificate again = *makeCertificate(bundle, *key);
    auto later = co_await stapleOCSP(storage, again, bundle, now + 12h);
    EXPECT_FALSE(later);
    EXPECT_TRUE(again.Tls.OCSPStaple.empty());

    const std::string junk = "not a response";
    (void)co_await storage.Store(storeKey, junk);
    auto broken = co_await stapleOCSP(storage, again, bundle, now);
    EXPECT_FALSE(broken);
    // The unreadable file is gone even though no replacement could be fetched.
    EXPECT_FALSE(co_await storage.Exists(storeKey));

    // A response that outlives the certificate is never stapled.
    std::string outliving = response(leaf.cert.get(), ca.cert(), ca.cert(), ca.key(),
                                     V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 2400h);
    (void)co_await storage.Store(storeKey, outliving);
    // The stored response is far from half its span, so it counts as fresh and the refusal comes
    // from comparing its end with the leaf's, 48 hours ahead. The text is checked because an
    // unreachable responder would fail as well.
    auto refused = co_await stapleOCSP(storage, again, bundle, now);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_NE(refused.error().text().find("valid after certificate expiration"),
                std::string::npos)
          << refused.error().text();
    }
    EXPECT_TRUE(again.Tls.OCSPStaple.empty());
  });
}

TEST_F(OCSPTest, ResponderAndIssuerMustBeNamedAndReachableByWebURLs) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    struct Case {
      const char* aia;
      bool withIssuer;
      const char* error;
    };
    // With the issuer in the bundle no issuer URL is needed; without it the leaf must name one. A
    // file: or ldap: URL ends in an error.
    const std::vector<Case> cases{
        {"", true, "no OCSP server specified in certificate"},
        {"OCSP;URI:http://127.0.0.1:1/", false, "no URL to issuing certificate"},
        {"OCSP;URI:http://127.0.0.1:1/,caIssuers;URI:file:///etc/passwd", false,
         "getting issuer certificate: unsupported URL scheme"},
        {"OCSP;URI:ldap://127.0.0.1/", true, "making OCSP request: unsupported URL scheme"},
    };
    long serial = 100;
    for (const auto& c : cases) {
      Leaf l = makeLeaf(ca, ++serial, c.aia, now + 48h);
      std::string bundle = pemOf(l.cert.get()) + (c.withIssuer ? ca.pem() : "");
      auto fetched = co_await getOCSPForCert(bundle, now);
      EXPECT_FALSE(fetched) << c.aia;
      if (!fetched) {
        EXPECT_EQ(fetched.error().text().rfind(c.error, 0), 0u) << fetched.error().text();
      }
    }
  });
}

// The issuer a leaf-only bundle names (fetched over plain HTTP) and the delegated responder a
// response names are both checked before an answer counts: a look-alike CA (same name, other
// key) or a responder whose certificate has expired gets nothing stapled or stored, and its
// "revoked" is no verdict on the certificate.
TEST_F(OCSPTest, AnswersOfALookAlikeIssuerOrAnExpiredResponderAreNotStapled) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // What the two URLs of the leaf answer: the issuer certificate (DER) and the OCSP response.
    std::string issuerDer, answer;
    // The handler reads `issuerDer` and `answer` by reference at each request, so the loop below
    // can change the replies without a new server.
    quelt::testing::TestServer server(
        ex, [&](quelt::testing::Stream s, int) -> asio::awaitable<void> {
          boost::beast::flat_buffer buf;
          auto req = co_await quelt::testing::ReadRequest(s, buf);
          if (!req) co_return;
          const std::string& body = req->target() == "/issuer" ? issuerDer : answer;
          co_await quelt::testing::WriteAll(
              s, quelt::testing::Reply(200, body, "Connection: close\r\n"));
        });
    // The port is known only once the server exists, and the leaf's URLs contain it, so the leaf
    // is made afterwards.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    Leaf served =
        makeLeaf(ca, 20, "OCSP;URI:" + base + "/ocsp,caIssuers;URI:" + base + "/issuer", now + 48h);
    X509* l = served.cert.get();
    auto der = [](X509* c) {
      unsigned char* out = nullptr;
      const int n = i2d_X509(c, &out);
      std::string bytes(reinterpret_cast<char*>(out), std::size_t(n > 0 ? n : 0));
      OPENSSL_free(out);
      return bytes;
    };
    // `leafOnly` leaves the issuer out of the bundle, which makes stapling fetch `fetchedIssuer`.
    // The look-alike rows are consistent in themselves, as the stranger both identifies and signs
    // the answer; only checking the leaf's own signature against the fetched issuer exposes them.
    // In the last row the bundle has the true issuer, so the responder's expiry is what counts.
    struct Case {
      const char* what;
      bool leafOnly;
      X509* fetchedIssuer;
      std::string answer;
      bool stapled;
    } cases[] = {
        {"the issuer's own answer", true, ca.cert(),
         response(l, ca.cert(), ca.cert(), ca.key(), V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 23h),
         true},
        {"a look-alike issuer's good", true, stranger.cert(),
         response(l, stranger.cert(), stranger.cert(), stranger.key(), V_OCSP_CERTSTATUS_GOOD,
                  now - 1h, now + 23h),
         false},
        {"a look-alike issuer's revoked", true, stranger.cert(),
         response(l, stranger.cert(), stranger.cert(), stranger.key(), V_OCSP_CERTSTATUS_REVOKED,
                  now - 1h, now + 23h),
         false},
        {"an expired responder's good", false, ca.cert(),
         response(l, ca.cert(), expiredResponder.cert.get(), expiredResponder.key.get(),
                  V_OCSP_CERTSTATUS_GOOD, now - 1h, now + 23h, true),
         false},
    };
    auto key = encodePrivateKey(served.key);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // A new store per case, so a staple stored by the first row cannot satisfy a later one.
      TempDir dir;
      FileStorage storage(dir.path());
      issuerDer = der(c.fetchedIssuer);
      answer = c.answer;
      const std::string bundle = pemOf(l) + (c.leafOnly ? "" : ca.pem());
      auto cert = makeCertificate(bundle, *key);
      EXPECT_TRUE(cert);
      if (!cert) continue;
      auto stapled = co_await stapleOCSP(storage, *cert, bundle, now);
      const bool stored = co_await storage.Exists(KeyBuilder::OCSPStaple(cert->Names, bundle));
      if (c.stapled) {
        EXPECT_TRUE(stapled && *stapled && (*stapled)->status == Status::Good)
            << (stapled ? "" : stapled.error().text());
        EXPECT_FALSE(cert->Tls.OCSPStaple.empty());
        EXPECT_TRUE(stored);
        continue;
      }
      // Failure must be an error, not a response with status revoked, which a caller could take as
      // a verdict on the certificate.
      EXPECT_FALSE(stapled) << (stapled && *stapled
                                    ? "status " + std::to_string(int((*stapled)->status))
                                    : "");
      EXPECT_TRUE(cert->Tls.OCSPStaple.empty());
      EXPECT_FALSE(cert->ocsp);
      EXPECT_FALSE(stored);
    }
  });
}

}  // namespace
}  // namespace quelt::pellory::testing
