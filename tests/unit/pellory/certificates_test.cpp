#include "pellory/certificates.h"

#include <gtest/gtest.h>

#include "pellory/cache.h"
#include "pellory/config.h"
#include "pellory/crypto.h"
#include "pellory_support.h"

namespace quelt::pellory::testing {
namespace {

TEST(PrivateKeys, EncodeInTheirPemFormsAndDecodeBack) {
  struct Case {
    KeyType type;
    const char* block;
  } cases[] = {{P256, "EC PRIVATE KEY"},
               {P384, "EC PRIVATE KEY"},
               {ED25519, "ED25519 PRIVATE KEY"},
               {RSA2048, "RSA PRIVATE KEY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto key = StandardKeyGenerator(c.type).GenerateKey();
    ASSERT_TRUE(key);
    auto pem = encodePrivateKey(*key);
    ASSERT_TRUE(pem);
    EXPECT_EQ(pem->rfind(std::string("-----BEGIN ") + c.block + "-----\n", 0), 0u) << *pem;
    auto back = decodePrivateKey(*pem);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(EVP_PKEY_eq(key->get(), back->get()), 1);
  }
  EXPECT_EQ(StandardKeyGenerator("dsa").GenerateKey().error().text(),
            "unrecognized or unsupported key type: dsa");
}

TEST(PrivateKeys, DecodingRefusesWhatIsNoKey) {
  LocalCA ca;
  EXPECT_EQ(decodePrivateKey(ca.pem()).error().text(), "unknown PEM header \"CERTIFICATE\"");
  EXPECT_FALSE(decodePrivateKey("not pem at all"));
  EXPECT_EQ(decodePrivateKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
                .error()
                .text(),
            "unknown private key type");
  // PKCS #8 of any accepted type is fine under the plain header.
  auto key = StandardKeyGenerator(P256).GenerateKey();
  auto bio = platform::ssl::WritableBio();
  PEM_write_bio_PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_TRUE(decodePrivateKey(platform::ssl::BioText(bio.get())));
}

TEST(Bundles, ParseEveryCertificateBlockAndHashTheChain) {
  LocalCA ca;
  auto clock = NewManualClock();
  auto [chain, key] = ca.Make({"a.test"}, clock->Now(), clock->Now() + 24h);
  auto certs = parseCertsFromPEMBundle("junk\n" + key + chain);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(parseCertsFromPEMBundle(key).error().text(), "no certificates found in bundle");
  std::vector<std::string> der{derOf((*certs)[0].get()), derOf((*certs)[1].get())};
  std::string hash = hashCertificateChain(der);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_NE(hash, hashCertificateChain({der[0]}));
}

TEST(CertificateRequests, ClassifyEachNameAndCarryMustStaple) {
  auto key = StandardKeyGenerator(P256).GenerateKey();
  auto csr = generateCSR(*key, {"a.test", "192.0.2.1", "me@a.test", "urn:x/y", "::1"}, true);
  ASSERT_TRUE(csr) << csr.error().text();
  EXPECT_EQ(namesFromCSR(*csr),
            (std::vector<std::string>{"a.test", "me@a.test", "192.0.2.1", "::1", "urn:x/y"}));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr->req.get());
  bool staple = false;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
    if (std::string(oid) == "1.3.6.1.5.5.7.1.24") {
      ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                            static_cast<std::size_t>(ASN1_STRING_length(v))),
                std::string("\x30\x03\x02\x01\x05", 5));
      EXPECT_FALSE(X509_EXTENSION_get_critical(e));
      staple = true;
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_TRUE(staple);
  EXPECT_EQ(X509_REQ_verify(csr->req.get(), key->get()), 1);
}

TEST(Certificates, NamesComeFromTheLeafWithoutRepeatingTheCommonName) {
  LocalCA ca;
  auto clock = NewManualClock();
  auto [chain, key] = ca.Make({"Example.COM", "api.example.com", "192.0.2.7"}, clock->Now(),
                              clock->Now() + 24h, "Example.COM");
  auto cert = makeCertificate(chain, key);
  ASSERT_TRUE(cert) << cert.error().text();
  EXPECT_EQ(cert->Names, (std::vector<std::string>{"example.com", "api.example.com", "192.0.2.7"}));
  EXPECT_EQ(cert->Tls.Chain.size(), 2u);
  EXPECT_EQ(cert->Metadata.PublicKeyAlgorithm, "ECDSA");
  EXPECT_EQ(cert->Metadata.Subject, "CN=Example.COM");
  EXPECT_EQ(cert->hash, hashCertificateChain(cert->Tls.Chain));

  auto [other, otherKey] = ca.Make({"b.test"}, clock->Now(), clock->Now() + 24h);
  EXPECT_EQ(makeCertificate(chain, otherKey).error().text(),
            "tls: private key does not match public key");
  EXPECT_FALSE(makeCertificate(chain.substr(0, chain.size() / 3), key));
}

TEST(Certificates, RenewalWindowIsTheLastPartOfTheLifetime) {
  const WallTime start = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  struct Case {
    int day;
    double ratio;
    bool due;
  } cases[] = {{59, 0, false},   {61, 0, true},   {59, 1.0 / 3, false},
               {44, 0.5, false}, {46, 0.5, true}, {1, 1, true}};
  for (const auto& c : cases)
    EXPECT_EQ(currentlyInRenewalWindow(start, start + 90 * day, c.ratio, start + c.day * day),
              c.due)
        << "day " << c.day << " ratio " << c.ratio;
  EXPECT_FALSE(currentlyInRenewalWindow(start, WallTime(), 0, start));
}

TEST(Certificates, SubjectsThatQualify) {
  struct Case {
    const char* name;
    bool any, pub;
  } cases[] = {
      {"example.com", true, true},
      {"*.example.com", true, true},
      {"*.*.example.com", false, false},
      {"a.*.example.com", false, false},
      {".example.com", false, false},
      {"example.com.", false, false},
      {"printer.local", true, false},
      {"localhost", true, false},
      {"a.localhost", true, false},
      {"192.0.2.1", true, false},
      {"a b.test", false, false},
      {"a+b.test", false, false},
      {"", false, false},
      {"*", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectQualifiesForCert(c.name), c.any) << c.name;
    EXPECT_EQ(SubjectQualifiesForPublicCert(c.name), c.pub) << c.name;
  }
}

class CacheTest : public ::testing::Test {
 protected:
  LocalCA ca;
  std::shared_ptr<ManualClock> clock = NewManualClock();
  asio::io_context ioc;
  std::shared_ptr<Cache> cache = [this] {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<ConfigPtr> { return ConfigPtr(); };
    o.Clock = clock;
    o.Executor = ioc.get_executor();
    o.RenewCheckInterval = -5min;
    return std::make_shared<Cache>(o);
  }();

  Certificate make(const std::vector<std::string>& names) {
    auto [chain, key] = ca.Make(names, clock->Now(), clock->Now() + 24h);
    return makeCertificate(chain, key).value();
  }
  static std::vector<std::string> hashes(const std::vector<Certificate>& certs) {
    std::vector<std::string> out;
    for (auto& c : certs) out.push_back(c.hash);
    return out;
  }
};

TEST_F(CacheTest, IndexesEachCertificateOnceUnderEachName) {
  EXPECT_EQ(cache->options().RenewCheckInterval, DefaultRenewCheckInterval);
  EXPECT_EQ(cache->options().OCSPCheckInterval, DefaultOCSPCheckInterval);
  Certificate a = make({"a.test", "shared.test"});
  Certificate b = make({"b.test", "shared.test"});
  cache->cacheCertificate(a);
  cache->cacheCertificate(a);
  cache->cacheCertificate(b);
  EXPECT_EQ(cache->getAllCerts().size(), 2u);
  EXPECT_EQ(hashes(cache->getAllMatchingCerts("a.test")), (std::vector<std::string>{a.hash}));
  EXPECT_EQ(hashes(cache->getAllMatchingCerts("shared.test")),
            (std::vector<std::string>{a.hash, b.hash}));
  {
    auto lock = cache->writeLock();
    cache->removeCertificateLocked(a);
  }
  EXPECT_EQ(hashes(cache->getAllMatchingCerts("shared.test")), (std::vector<std::string>{b.hash}));
  EXPECT_TRUE(cache->getAllMatchingCerts("a.test").empty());
  Certificate b2 = make({"b.test"});
  cache->replaceCertificate(b, b2);
  EXPECT_EQ(hashes(cache->getAllMatchingCerts("b.test")), (std::vector<std::string>{b2.hash}));
  EXPECT_TRUE(cache->getAllMatchingCerts("shared.test").empty());
}

TEST_F(CacheTest, WildcardCandidatesReplaceLabelsFromTheLeft) {
  Certificate wild = make({"*.example.com"});
  Certificate tld = make({"*.com"});
  cache->cacheCertificate(wild);
  cache->cacheCertificate(tld);
  EXPECT_EQ(hashes(cache->AllMatchingCertificates("shop.example.com")),
            (std::vector<std::string>{wild.hash}));
  EXPECT_EQ(hashes(cache->AllMatchingCertificates("example.com")),
            (std::vector<std::string>{tld.hash}));
}

}  // namespace
}  // namespace quelt::pellory::testing
