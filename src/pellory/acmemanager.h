// The certificate manager's issuer over ACME: runs an order for a certificate request against a
// CA directory (retrying against the CA's test directory first), proves control of the names
// with HTTP-01 or TLS-ALPN-01, limits the rate of orders and revokes certificates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellory/config.h"
#include "platform/acme/challenge.h"
#include "platform/http/handler.h"

namespace quelt::platform::acme {
class Client;
}

namespace quelt::pellory {

inline const std::string LetsEncryptProductionCA = "https://acme-v02.api.letsencrypt.org/directory";
inline const std::string LetsEncryptStagingCA =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
// A CA URL holding this is held to the rules of publicly trusted certificates.
inline constexpr std::string_view kLetsEncryptAPIDomain = "api.letsencrypt.org";

// The package's default challenge ports and the time limit of every request to the CA.
inline constexpr int HTTPPort = 80;
inline constexpr int HTTPSPort = 443;
inline constexpr Duration HTTPTimeout = std::chrono::seconds(30);
inline constexpr int RateLimitOrders = 10;

// An optional addition to the user agent of every request to a CA.
std::string UserAgent();
void SetUserAgent(std::string ua);

struct ExternalAccountBinding {
  std::string KeyID;
  std::string HMAC;  // the raw key bytes
};

class ACMEManager : public Issuer,
                    public PreChecker,
                    public Revoker,
                    public std::enable_shared_from_this<ACMEManager> {
 public:
  std::string CA;
  std::string TestCA;
  std::string Email;
  bool Agreed = false;
  std::optional<ExternalAccountBinding> ExternalAccount;
  bool DisableHTTPChallenge = false;
  bool DisableTLSALPNChallenge = false;
  std::string ListenHost;  // empty: all interfaces
  int AltHTTPPort = 0;
  int AltTLSALPNPort = 0;
  platform::acme::ProviderPtr DNSProvider;
  std::string TrustedRootsPEM;  // when set, the only roots trusted for the CA's certificate
  Duration CertObtainTimeout{};

  ACMEManager() = default;
  ACMEManager(const ACMEManager& o);

  asio::awaitable<Result<IssuedCertificate>> Issue(Context ctx, CertificateRequest csr) override;
  std::string IssuerKey() override;
  asio::awaitable<Result<void>> PreCheck(std::vector<std::string> names, bool interactive) override;
  asio::awaitable<Result<void>> Revoke(Context ctx, CertificateResource resource) override;

  // Answers an HTTP-01 request from the store; true when it did.
  asio::awaitable<bool> HandleHTTPChallenge(platform::http::ResponseWriter& w,
                                            platform::http::Request& r);
  // Answers challenge requests and hands every other request to `next`.
  std::shared_ptr<platform::http::Handler> HTTPChallengeHandler(
      std::shared_ptr<platform::http::Handler> next);

  // The linked configuration; absent for an issuer not made by NewACMEManager.
  ConfigPtr config() const { return config_.lock(); }

  // Inside the package.
  struct acmeClient {
    std::string caURL;
    std::shared_ptr<ACMEManager> mgr;
    std::shared_ptr<platform::acme::Client> client;
  };
  asio::awaitable<Result<acmeClient>> newACMEClient(bool useTestCA, bool interactive);
  asio::awaitable<Result<acmeClient>> newACMEClientWithRetry(Context ctx, bool useTestCA);
  struct issueResult {
    IssuedCertificate cert;
    bool usedTestCA = false;
  };
  asio::awaitable<Result<issueResult>> doIssue(Context ctx, CertificateRequest csr, bool useTestCA);
  // Challenge types in the order tried (random) and the solver set of one type.
  std::vector<std::string> enabledChallenges() const;
  platform::acme::Solvers solversFor(std::string_view challenge, const std::string& caURL);
  asio::awaitable<Result<void>> throttle(Context ctx, const std::string& caURL,
                                         std::vector<std::string> names);

 private:
  friend std::shared_ptr<ACMEManager> NewACMEManager(ConfigPtr cfg, const ACMEManager& tmpl);
  std::weak_ptr<Config> config_;
  bool linked_ = false;
};

// The template whose values fill the empty fields of new issuers; CA and TestCA come from
// QUELT_ACME_CA and QUELT_ACME_TEST_CA when set. Its e-mail and agreement are the account
// defaults (GetAccountDefaults).
ACMEManager& DefaultACME();

// A new issuer from the template, empty fields filled from DefaultACME, linked to `cfg` (which
// must be present).
std::shared_ptr<ACMEManager> NewACMEManager(ConfigPtr cfg, const ACMEManager& tmpl);

// The directory URL with "https://" added when it has no scheme; plain http only for loopback
// hosts and internal addresses.
Result<std::string> checkCAURL(std::string url);

// Tests: forgets the shared clients and rate limiters.
void resetACMEClients();

}  // namespace quelt::pellory
