// The certificate manager's configuration: where certificates are stored, who issues and
// revokes them, how keys are made, when a certificate is due and whom to tell about events; and
// the operations that manage, obtain, renew and revoke the certificate of a name.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellory/async.h"
#include "pellory/certificates.h"
#include "pellory/clock.h"
#include "pellory/crypto.h"
#include "pellory/storage.h"
#include "platform/http/server.h"
#include "platform/net/tls_stream.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::pellory {

class Cache;

// One stored certificate: its names, PEM chain and key, and the issuer's own record of it.
struct CertificateResource {
  std::vector<std::string> SANs;
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  vadrel::encoding::json::Json IssuerData;  // null when absent

  // The sorted names joined with ","; over 1024 characters it is cut to 1018 and "_trunc" added.
  std::string NamesKey();
};

struct IssuedCertificate {
  std::string Certificate;                // the PEM chain, certificate first
  vadrel::encoding::json::Json Metadata;  // the issuer's record, stored as "issuer_data"
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual asio::awaitable<Result<IssuedCertificate>> Issue(Context ctx, CertificateRequest csr) = 0;
  // Names the issuer in store keys and lock keys.
  virtual std::string IssuerKey() = 0;
};

// An issuer that checks names (and settles its account) before it is asked to issue.
class PreChecker {
 public:
  virtual ~PreChecker() = default;
  virtual asio::awaitable<Result<void>> PreCheck(std::vector<std::string> names,
                                                 bool interactive) = 0;
};

class Revoker {
 public:
  virtual ~Revoker() = default;
  virtual asio::awaitable<Result<void>> Revoke(Context ctx, CertificateResource resource) = 0;
};

struct OnDemandConfig {
  std::function<Result<void>(const std::string& name)> DecisionFunc;
  std::vector<std::string> hostWhitelist;
  bool whitelistContains(std::string_view name) const;
};

using ClientHello = platform::http::ClientHelloInfo;

// Chooses among several matching certificates during a handshake.
using CertSelector =
    std::function<Result<Certificate>(const ClientHello&, const std::vector<Certificate>&)>;

// The certificate callback of a TLS server: the certificate for one ClientHello.
using GetCertificateFunc = std::function<asio::awaitable<Result<Certificate>>(ClientHello)>;

// TLS server settings and the certificate callback that serves each handshake.
struct TLSServerConfig {
  platform::net::TlsContext Settings;
  GetCertificateFunc GetCertificate;
  // The handshake choice for the TLS server: these settings with the certificate put on the
  // connection (chain, key and OCSP staple).
  platform::http::TlsChooser Chooser() const;
};

// Puts the certificate on a connection in its handshake.
Result<void> UseCertificate(SSL* ssl, const Certificate& cert);

// White space trimmed at both ends, lower-cased.
std::string NormalizedName(std::string_view name);

using EventCallback = std::function<void(const std::string& event, const std::any& data)>;

struct Config;
using ConfigPtr = std::shared_ptr<Config>;

struct Config : std::enable_shared_from_this<Config> {
  double RenewalWindowRatio = 0;
  EventCallback OnEvent;
  std::string DefaultServerName;
  std::shared_ptr<OnDemandConfig> OnDemand;
  bool MustStaple = false;
  std::shared_ptr<pellory::Issuer> Issuer;
  std::shared_ptr<pellory::Revoker> Revoker;
  std::shared_ptr<pellory::KeyGenerator> KeySource;
  CertSelector CertSelection;
  std::shared_ptr<pellory::Storage> Storage;
  std::shared_ptr<Cache> certCache;
  // Injected for tests; the program keeps the process's clock and job manager.
  ClockPtr Clock;
  jobManager* JobManager = nullptr;
  // Whether a name is still to be managed (a rule holds it); an obtain or renewal of a name it
  // refuses ends at its next attempt instead of being retried. Empty: every name is.
  std::function<bool(const std::string& name)> Wanted;

  WallTime now() const;

  asio::awaitable<Result<void>> ManageSync(std::vector<std::string> names);
  asio::awaitable<Result<void>> ManageAsync(Context ctx, std::vector<std::string> names);
  asio::awaitable<Result<void>> ObtainCert(Context ctx, std::string name, bool interactive);
  // `revoked`: the CA revoked the certificate, so it is renewed even outside its window.
  asio::awaitable<Result<void>> RenewCert(Context ctx, std::string name, bool interactive,
                                          bool revoked = false);
  asio::awaitable<Result<void>> RevokeCert(Context ctx, std::string name, bool interactive);

  // Settings for a TLS server of this configuration: TLS 1.2 or newer, X25519 then P-256, the
  // ECDHE suites in the order this processor runs fastest, ALPN "http/1.1" and "acme-tls/1".
  Result<platform::net::TlsContext> TLSConfig();
  // Those settings with GetCertificate as the certificate callback.
  Result<TLSServerConfig> TLSServerSettings();

  // The certificate of one handshake: the TLS-ALPN-01 challenge certificate when the client
  // offers "acme-tls/1", else a cached certificate by exact name, then by wildcard.
  asio::awaitable<Result<Certificate>> GetCertificate(ClientHello hello);

  void emit(const std::string& event, const std::any& data);

  // Cache side (loading from the store into the cache).
  asio::awaitable<Result<Certificate>> CacheManagedCertificate(std::string name);
  asio::awaitable<Result<void>> CacheUnmanagedCertificatePEMFile(std::string certFile,
                                                                 std::string keyFile,
                                                                 std::vector<std::string> tags);
  asio::awaitable<Result<void>> CacheUnmanagedCertificatePEMBytes(std::string certPEM,
                                                                  std::string keyPEM,
                                                                  std::vector<std::string> tags);
  asio::awaitable<Result<void>> CacheUnmanagedTLSCertificate(TLSCertificate tls,
                                                             std::vector<std::string> tags);
  // `bundle`, when given, receives the stored PEM chain the record was built from.
  asio::awaitable<Result<Certificate>> loadManagedCertificate(std::string name,
                                                              std::string* bundle = nullptr);
  // Builds the record from PEM with the staple the store holds for it, if any.
  asio::awaitable<Result<Certificate>> makeCertificateWithOCSP(std::string certPEM,
                                                               std::string keyPEM);
  asio::awaitable<Result<void>> reloadManagedCertificate(Certificate old);
  asio::awaitable<Result<bool>> managedCertInStorageExpiresSoon(Certificate cert);

  // Inside the package.
  asio::awaitable<Result<std::shared_ptr<pellory::Issuer>>> getPrecheckedIssuer(
      std::vector<std::string> names, bool interactive);
  asio::awaitable<Result<void>> checkStorage();
  asio::awaitable<bool> storageHasCertResources(std::string name);
  std::string lockKey(std::string_view op, std::string_view name);
  std::string issuerKey();
  struct RenewalCheck {
    bool due;
    Duration left;
  };
  RenewalCheck managedCertNeedsRenewal(const CertificateResource& res);

 private:
  asio::awaitable<Result<void>> manageOne(Context ctx, std::string name, bool async);
  asio::awaitable<Result<void>> obtainWithIssuer(Context ctx,
                                                 std::shared_ptr<pellory::Issuer> issuer,
                                                 std::string name, bool interactive);
  asio::awaitable<Result<void>> renewWithIssuer(Context ctx,
                                                std::shared_ptr<pellory::Issuer> issuer,
                                                std::string name, bool interactive, bool revoked);
  jobManager& jobs();

  // Handshake side.
  struct Choice {
    std::optional<Certificate> cert;
    bool matched = false;
    bool defaulted = false;
  };
  Choice getCertificate(const ClientHello& hello);
  std::optional<Certificate> selectCert(const ClientHello& hello, const std::string& name);
  asio::awaitable<Result<Certificate>> getCertDuringHandshake(ClientHello hello, bool load,
                                                              bool obtain);
  asio::awaitable<Result<std::optional<Certificate>>> tryDistributedChallengeSolver(
      const ClientHello& hello);
  asio::awaitable<Result<void>> checkIfCertShouldBeObtained(std::string name);
  asio::awaitable<Result<Certificate>> obtainOnDemandCertificate(ClientHello hello,
                                                                 std::string name);
  asio::awaitable<Result<Certificate>> handshakeMaintenance(ClientHello hello, Certificate cert);
  asio::awaitable<Result<Certificate>> renewDynamicCertificate(ClientHello hello, Certificate cert);
};

// The package template: ratio 1/3, P-256 keys, the default file store.
Config& Default();

// A new configuration from the template, bound to the shared default cache (made on first use,
// whose certificates are managed by the configuration of that first call).
ConfigPtr NewDefault();
// A configuration bound to `cache` by the defaulting rules (fields it has keep their values).
ConfigPtr New(std::shared_ptr<Cache> cache, Config cfg);

// Stores certificate, key and metadata of the resource all or nothing.
asio::awaitable<Result<void>> saveCertResource(Config& cfg, CertificateResource res);
asio::awaitable<Result<CertificateResource>> loadCertResource(Config& cfg, std::string name);

// Host tests of addresses ("host:port" or a host).
std::string hostOnly(std::string_view address);
bool isLoopback(std::string_view address);
bool isInternal(std::string_view address);

}  // namespace quelt::pellory
