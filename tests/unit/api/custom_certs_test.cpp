#include "quelt/modules/api/custom_certs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/file_util.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace quelt::api {
namespace {

namespace fs = std::filesystem;
using quelt::testing::IssuedTestCert;
using quelt::testing::IssueTestCert;
using quelt::testing::TestCertOptions;

IssuedTestCert authority(const std::string& name, const IssuedTestCert* issuer = nullptr) {
  TestCertOptions o;
  o.commonName = name;
  o.ca = true;
  o.issuer = issuer;
  return IssueTestCert(o);
}

IssuedTestCert site(const IssuedTestCert& issuer, long notBefore = -3600, long notAfter = 86400,
                    std::string san = "DNS:a.example") {
  TestCertOptions o;
  o.commonName = "a.example";
  o.san = std::move(san);
  o.issuer = &issuer;
  o.notBefore = notBefore;
  o.notAfter = notAfter;
  return IssueTestCert(o);
}

// Files over `limit` bytes cannot be written while it lives: the write fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit l = previous_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

// A re-import whose key cannot be written leaves the old pair, which still loads together.
TEST(CustomCerts, FailedKeyWriteLeavesTheOldPair) {
  quelt::testing::TempDir dir;
  const auto root = authority("Root");
  const auto old = site(root), next = site(root);
  ASSERT_TRUE(storeCustomCerts(dir.path(), "a.example", old.certPem, old.keyPem));
  const fs::path folder = dir.path() / "certs" / "a.example";

  // The new key is padded past the limit, the new certificate stays under it.
  const std::string bigKey = next.keyPem + std::string(8192, '\n');
  ASSERT_LT(next.certPem.size(), 4096u);
  Result<ImportedCerts> stored = Error("not run");
  {
    FileSizeLimit limit(4096);
    stored = storeCustomCerts(dir.path(), "a.example", next.certPem, bigKey);
  }
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text().rfind("failed to make copy of key - ", 0), 0u)
      << stored.error().text();
  EXPECT_EQ(quelt::testing::ReadAll(folder / "ca.pem"), old.certPem);
  EXPECT_EQ(quelt::testing::ReadAll(folder / "key.pem"), old.keyPem);
  EXPECT_TRUE(matchKey(quelt::testing::ReadAll(folder / "ca.pem"),
                       quelt::testing::ReadAll(folder / "key.pem")));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // Without the fault both are replaced.
  ASSERT_TRUE(storeCustomCerts(dir.path(), "a.example", next.certPem, next.keyPem));
  EXPECT_EQ(quelt::testing::ReadAll(folder / "ca.pem"), next.certPem);
  EXPECT_EQ(quelt::testing::ReadAll(folder / "key.pem"), next.keyPem);
}

// The chain kept is the one that leads from the certificate to its issuer, in that order and
// within what TLS peers take; whatever else came with it is left out, each change and each
// certificate out of its validity told in one line.
TEST(CustomCerts, ChainIsPutInOrderTrimmedAndCapped) {
  const auto root = authority("Root");
  const auto inter = authority("Intermediate", &root);
  const auto leaf = site(inter);
  // A CA bundle appended by mistake: unrelated roots, about as large as a system's.
  std::string bundle;
  int bundleCerts = 0;
  for (; bundle.size() < 220 * 1024; ++bundleCerts) bundle += authority("Other Root").certPem;
  // Twelve CAs deep: more certificates than a peer takes, each signed by the next.
  std::vector<IssuedTestCert> deep{authority("Deep 0")};
  for (int i = 1; i < 12; ++i) deep.push_back(authority("Deep " + std::to_string(i), &deep.back()));
  const auto deepLeaf = site(deep.back());
  std::string deepChain = deepLeaf.certPem;
  for (auto it = deep.rbegin(); it != deep.rend(); ++it) deepChain += it->certPem;
  // One certificate over the byte cap: a leaf naming thousands of other hosts.
  std::string manyNames = "DNS:a.example";
  for (int i = 0; i < 4000; ++i) manyNames += ",DNS:host" + std::to_string(i) + ".a.example";
  const auto fatLeaf = site(inter, -3600, 86400, manyNames);
  std::string huge = leaf.certPem + inter.certPem;
  while (huge.size() < 9'400'000) huge += bundle;

  struct Case {
    const char* what;
    std::string given;
    std::string key;
    std::string chain;  // empty: refused
    std::vector<std::string> warnings;
    std::string refusal = {};
  } cases[] = {
      {"in order", leaf.certPem + inter.certPem, leaf.keyPem, leaf.certPem + inter.certPem, {}},
      {"in order up to the root",
       leaf.certPem + inter.certPem + root.certPem,
       leaf.keyPem,
       leaf.certPem + inter.certPem + root.certPem,
       {}},
      {"scrambled",
       leaf.certPem + root.certPem + inter.certPem,
       leaf.keyPem,
       leaf.certPem + inter.certPem + root.certPem,
       {"certificate chain out of order: put in order, each certificate followed by its "
        "issuer"}},
      {"with a CA bundle appended",
       leaf.certPem + inter.certPem + bundle,
       leaf.keyPem,
       leaf.certPem + inter.certPem,
       {"left out " + std::to_string(bundleCerts) +
        " certificates that do not chain the certificate to its issuer"}},
      {"9.4 MB",
       huge,
       leaf.keyPem,
       "",
       {},
       "certificate chain refused: " + std::to_string(huge.size()) +
           " bytes, more than the 1048576 read for one (TLS peers take at most 10 certificates "
           "of 65536 bytes together)"},
      {"twelve CAs deep",
       deepChain,
       deepLeaf.keyPem,
       "",
       {},
       "certificate chain refused: more than 10 certificates lead to its root, more than TLS "
       "peers take"},
      {"past the byte cap",
       fatLeaf.certPem + inter.certPem,
       fatLeaf.keyPem,
       "",
       {},
       "certificate chain refused: its 2 certificates hold "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = checkCustomCerts("a.example", c.given, c.key);
    if (c.chain.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text().rfind(c.refusal, 0), 0u) << checked.error().text();
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->chain, c.chain);
    EXPECT_EQ(checked->leaf, leaf.certPem);
    EXPECT_EQ(checked->warnings, c.warnings);
  }
}

TEST(CustomCerts, CertificatesOutOfTheirValidityAreWarnedAbout) {
  const auto root = authority("Root");
  const auto inter = authority("Intermediate", &root);
  const auto expired = site(inter, -7200, -3600), early = site(inter, 3600, 7200);
  for (const auto& [cert, warning] :
       {std::pair{&expired, "certificate /CN=a.example expired on "},
        std::pair{&early, "certificate /CN=a.example is not valid before "}}) {
    auto checked = checkCustomCerts("a.example", cert->certPem + inter.certPem, cert->keyPem);
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_EQ(checked->warnings.size(), 1u);
    EXPECT_EQ(checked->warnings[0].rfind(warning, 0), 0u) << checked->warnings[0];
  }
}

}  // namespace
}  // namespace quelt::api
