/*
 * Sends raw HTTP requests through an ApiRig to the client API and compares the status line and
 * body of the replies, then checks that the shared configuration or the files on disk did not
 * change. The default policy and the configuration are process-wide, so the fixture resets both
 * around a test and points the configuration at a temporary folder. Tests that talk to the rig
 * wait for handlersDone before they take the configuration mutex and look at the rules. The last
 * test calls importCustomCerts directly, without HTTP.
 */
#include <gtest/gtest.h>

#include "api_rig.h"
#include "platform/base64.h"
#include "quelt/configuration.h"
#include "quelt/modules/api/custom_certs.h"
#include "quelt/modules/api/rule_requests.h"
#include "quelt/modules/policy/policy.h"
#include "support/file_util.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace quelt::api {
namespace {

using namespace testing;
using quelt::testing::RunAsync;
namespace fs = std::filesystem;

// Builds a request for whatever method is passed, not just POST. Content-Length is sent even for
// an empty body, as "Content-Length: 0", so the end of the request is explicit.
std::string post(std::string_view method, std::string_view path, std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: client\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The body starts four bytes after the blank line's "\r\n\r\n" begins. A reply without that
// separator gives an empty string.
std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Without a line end, find returns npos and substr hands back the whole reply, so a failed
// comparison prints everything received.
std::string statusOf(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// Replies go out before their handlers end; a handler still holding the rule lock when the test's
// context goes away would be torn down with it. Taking the lock waits for the last one.
awaitable<void> handlersDone() {
  // Holding the result in a local keeps the lock until this coroutine returns; nothing else is
  // done with it.
  auto idle = co_await ruleRequestLock().Lock();
}

// The TempDir member is created with the fixture and outlives TearDown, so the configuration is
// reset before the folder it points into goes away.
class RuleEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfiguration();
    policy::defaultPolicy() = {};
    std::lock_guard lock(configurationMutex());
    configuration().DirPath = dir.path().string();
    configuration().ConfigPath = (dir / "config.json").string();
  }
  void TearDown() override {
    policy::defaultPolicy() = {};
    resetConfiguration();
  }
  quelt::testing::TempDir dir;
};

// Pins the difference between a refused method and a refused body. A wrong method gives 405, with
// a JSON error on the traffic and ports endpoints but an empty body on health and software. Broken
// JSON or a body of the wrong shape, such as [1], still gives 200, with status false inside the
// reply. The lowercase "post" row shows that the method is matched without regard to case, and
// "ports":null counts as no rules.
TEST_F(RuleEndpoints, MethodsBodiesAndEmptyRequests) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    const std::string invalid =
        "{\"status\":false,\"message\":\"\",\"error\":\"invalid method\"}\n";
    struct Case {
      const char* method;
      const char* path;
      const char* body;
      const char* status;
      std::string reply;
    };
    const Case cases[] = {
        {"GET", "/api/client/v1.0/traffic/create", "", "HTTP/1.1 405 Method Not Allowed", invalid},
        {"GET", "/api/client/v1.0/traffic/delete", "", "HTTP/1.1 405 Method Not Allowed", invalid},
        {"POST", "/api/client/v1.0/ports/allocate", "", "HTTP/1.1 405 Method Not Allowed", invalid},
        {"GET", "/api/client/v1.0/ports/release", "", "HTTP/1.1 405 Method Not Allowed", invalid},
        {"POST", "/api/client/v1.0/health", "", "HTTP/1.1 405 Method Not Allowed", ""},
        {"GET", "/api/client/v1.0/software/update", "", "HTTP/1.1 405 Method Not Allowed", ""},
        {"POST", "/api/client/v1.0/software/revert", "", "HTTP/1.1 405 Method Not Allowed", ""},
        {"post", "/api/client/v1.0/traffic/update", "{}", "HTTP/1.1 200 OK",
         "{\"status\":true,\"message\":\"no rules specified in request\",\"error\":\"\"}\n"},
        {"POST", "/api/client/v1.0/traffic/create", "{\"https\":[],\"ports\":null}",
         "HTTP/1.1 200 OK",
         "{\"status\":true,\"message\":\"no rules specified in request\",\"error\":\"\"}\n"},
        {"POST", "/api/client/v1.0/traffic/delete", "{\"https\":", "HTTP/1.1 200 OK",
         "{\"status\":false,\"message\":\"\",\"error\":\"internal system error\"}\n"},
        {"POST", "/api/client/v1.0/ports/release", "[1]", "HTTP/1.1 200 OK",
         "{\"status\":false,\"message\":\"\",\"error\":\"internal system error\"}\n"},
        {"GET", "/api/client/v1.0/health", "", "HTTP/1.1 200 OK",
         "{\"status\":true,\"error\":\"\",\"services\":[]}\n"},
        {"GET", "/api/client/v1.0/ports/list", "", "HTTP/1.1 200 OK", "[]\n"},
        {"GET", "/api/client/v1.0/software/revert", "", "HTTP/1.1 200 OK",
         "{\"status\":false,\"error\":\"no updated client software to disable or revert\","
         "\"restart\":false}\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
      // A fresh connection per case keeps one reply from running into the next.
      auto got = co_await Exchange(rig.open(), post(c.method, c.path, c.body));
      EXPECT_EQ(statusOf(got), c.status);
      EXPECT_EQ(bodyOf(got), c.reply);
      // This holds even for the 405 replies whose body is JSON.
      if (std::string(c.status) != "HTTP/1.1 200 OK") {
        EXPECT_EQ(got.find("Content: application/json"), std::string::npos);
      }
    }
    co_await handlersDone();
    std::lock_guard lock(configurationMutex());
    // None of the requests above may have added a rule, including those answered with status true.
    EXPECT_TRUE(configuration().Https.empty());
  });
}

TEST_F(RuleEndpoints, PolicyRefusesCreateAndUpdateBeforeAnyChange) {
  // These blocks go into the shared default policy before the rig starts; TearDown clears them for
  // the next test.
  policy::defaultPolicy().Destinations.Block("blocked.internal");
  policy::defaultPolicy().Ports.Block(6000);
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    // The bodies reach the blocked host or port by different fields. "BLOCKED.internal." must
    // match "blocked.internal" despite its case and trailing dot, the third host is taken out of
    // upstreamURL, and port 6000 is refused both as dstPort and as tls.
    const char* bodies[] = {
        // An earlier rule that passes does not make the request pass.
        ("{\"https\":[{\"domain\":\"ok.test\",\"destination\":\"127.0.0.1\",\"port\":80},"
         "{\"domain\":\"b.test\",\"destination\":\"BLOCKED.internal.\",\"port\":80}]}"),
        "{\"ports\":[{\"port\":7000,\"destination\":\"127.0.0.1\",\"dstPort\":6000}]}",
        "{\"https\":[{\"domain\":\"u.test\",\"upstreamURL\":\"http://blocked.internal:8080/\"}]}",
        "{\"https\":[{\"domain\":\"t.test\",\"destination\":\"127.0.0.1\",\"tls\":6000}]}",
    };
    for (const char* path : {"/api/client/v1.0/traffic/create", "/api/client/v1.0/traffic/update"})
      for (const char* body : bodies) {
        SCOPED_TRACE(std::string(path) + " " + body);
        auto got = co_await Exchange(rig.open(), post("POST", path, body));
        EXPECT_EQ(statusOf(got), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(bodyOf(got),
                  "{\"status\":false,\"message\":\"\",\"error\":\"changes violate policy\"}\n");
      }
    co_await handlersDone();
    std::lock_guard lock(configurationMutex());
    // The first body also holds a permitted rule for ok.test, so an empty list proves that nothing
    // was stored before the refusal.
    EXPECT_TRUE(configuration().Https.empty());
    EXPECT_TRUE(configuration().Ports.empty());
  });
}

// The old files are seeded in the folder an import for a.example writes to. Reading them back
// unchanged after four refused requests shows that the checks run before anything is overwritten.
TEST_F(RuleEndpoints, MismatchingCertificateIsRefusedAndOldFilesStay) {
  auto certs = dir.path() / "certs" / "a.example";
  fs::create_directories(certs);
  quelt::testing::WriteAll(certs / "ca.pem", "old cert");
  quelt::testing::WriteAll(certs / "key.pem", "old key");
  auto mine = quelt::testing::MakeTestCert("a.example");
  auto other = quelt::testing::MakeTestCert("b.example");
  // The API takes both PEM texts base64-encoded, which also keeps their line breaks out of the
  // JSON string.
  auto rule = [](const std::string& cert, const std::string& key) {
    return "{\"https\":[{\"domain\":\"a.example\",\"ca\":\"" + platform::Base64Encode(cert) +
           "\",\"privateKey\":\"" + platform::Base64Encode(key) + "\"}]}";
  };
  // Coroutine lambdas take nothing by capture.
  static std::vector<std::pair<std::string, std::string>> refused;
  // Assigned here rather than where it is declared, so a repeated run in the same process uses its
  // own new certificates. The first pair belongs together but names b.example; the second has the
  // right name with the key of the other certificate.
  refused = {
      {rule(other.certPem, other.keyPem),
       "{\"status\":false,\"message\":\"x509: certificate is not valid for a.example\","
       "\"error\":\"failure importing custom certificate and key\"}\n"},
      {rule(mine.certPem, other.keyPem),
       "{\"status\":false,\"message\":\"certificate and key cannot be used together - tls: "
       "private key: key values mismatch (x509 certificate routines)\","
       "\"error\":\"failure importing custom certificate and key\"}\n"},
  };
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    for (const char* path : {"/api/client/v1.0/traffic/create", "/api/client/v1.0/traffic/update"})
      for (const auto& [body, reply] : refused) {
        SCOPED_TRACE(path);
        auto got = co_await Exchange(rig.open(), post("POST", path, body));
        EXPECT_EQ(bodyOf(got), reply);
      }
    co_await handlersDone();
    std::lock_guard lock(configurationMutex());
    EXPECT_TRUE(configuration().Https.empty());
  });
  EXPECT_EQ(quelt::testing::ReadAll(certs / "ca.pem"), "old cert");
  EXPECT_EQ(quelt::testing::ReadAll(certs / "key.pem"), "old key");
}

// Imports a two-certificate chain. The returned paths are relative to the folder passed in, and
// the stored certificate file holds just the first certificate.
TEST_F(RuleEndpoints, ImportKeepsTheFirstCertificateAndAnOwnerOnlyKey) {
  auto mine = quelt::testing::MakeTestCert("a.example");
  auto chain = mine.certPem + quelt::testing::MakeTestCert("ca.example").certPem;
  auto imported = importCustomCerts(dir.path(), "a.example", platform::Base64Encode(chain),
                                    platform::Base64Encode(mine.keyPem));
  // An assertion that stops the test, because the lines below dereference the result.
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->certPath, (fs::path("certs") / "a.example" / "ca.pem").string());
  EXPECT_EQ(imported->keyPath, (fs::path("certs") / "a.example" / "key.pem").string());
  EXPECT_EQ(quelt::testing::ReadAll(dir.path() / imported->certPath), mine.certPem);
  EXPECT_EQ(quelt::testing::ReadAll(dir.path() / imported->keyPath), mine.keyPem);
  EXPECT_EQ(quelt::testing::ModeOf(dir.path() / imported->keyPath), 0600u);

  struct Refused {
    const char* domain;
    std::string cert;
    const char* error;
  };
  // The two bad folder names come with a valid certificate, so the domain alone can be the reason.
  // The others fail at successive stages: not base64, decoded text without a PEM block, and a PEM
  // block whose content is no certificate.
  const Refused refused[] = {
      {"..", platform::Base64Encode(mine.certPem), "invalid domain '..' for a certificate folder"},
      {"a/b", platform::Base64Encode(mine.certPem),
       "invalid domain 'a/b' for a certificate folder"},
      {"a.example", "%%%", "illegal base64 data in certificate"},
      {"a.example", platform::Base64Encode("no pem here"),
       "could not find matching certificate for domain a.example"},
      {"a.example",
       platform::Base64Encode("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "x509: malformed certificate"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.domain);
    // The key "k" is not a usable key either, yet the expected errors speak of the domain or
    // certificate, so those are reported first.
    auto got = importCustomCerts(dir.path(), r.domain, r.cert, platform::Base64Encode("k"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
  }
  // This path resolves to ca.pem directly in the temporary folder, where a domain of ".." would
  // have landed. The successful import above created "certs", without which the path could not
  // resolve and the check would prove nothing.
  EXPECT_FALSE(fs::exists(dir.path() / "certs" / ".." / "ca.pem"));
}

}  // namespace
}  // namespace quelt::api
