// The in-memory certificate cache: certificates by chain hash with an index from each name, so a
// handshake finds the certificates of a server name without a scan; and its maintenance task,
// which queues renewals of managed certificates that are due and refreshes OCSP staples.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellory/certificates.h"
#include "pellory/clock.h"
#include "pellory/context.h"

namespace quelt::pellory {

struct Config;
using ConfigPtr = std::shared_ptr<Config>;

inline constexpr Duration DefaultOCSPCheckInterval = std::chrono::hours(1);
inline constexpr Duration DefaultRenewCheckInterval = std::chrono::minutes(10);

struct CacheOptions {
  std::function<Result<ConfigPtr>(const Certificate&)> GetConfigForCert;
  Duration OCSPCheckInterval{};
  Duration RenewCheckInterval{};
  // Injected for tests; by default the process's clock and the background executor.
  ClockPtr Clock;
  boost::asio::any_io_executor Executor;
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  explicit Cache(CacheOptions options);
  // Ends the maintenance task (at its next wake, which Stop brings about at once).
  void Stop();

  void cacheCertificate(Certificate cert);
  void replaceCertificate(const Certificate& oldCert, Certificate newCert);
  std::vector<Certificate> getAllMatchingCerts(const std::string& name);
  std::vector<Certificate> getAllCerts();
  // Exact matches, then the names with their labels replaced by "*" one by one from the left.
  std::vector<Certificate> AllMatchingCertificates(const std::string& name);
  Result<ConfigPtr> getConfig(const Certificate& cert);

  // One renewal pass: reload what another holder renewed, queue renewals of what is due.
  boost::asio::awaitable<Result<void>> RenewManagedCertificates(Context ctx);
  // The OCSP pass: fresh staples for the certificates whose staple is missing or past half its
  // validity, and a new certificate for each managed one the CA reports revoked.
  boost::asio::awaitable<void> updateOCSPStaples(Context ctx);
  // Asks the responder for a staple of the cached `cert` (built from `bundle`) in a task of its
  // own and attaches a good answer when it comes, so a slow responder keeps no certificate from
  // being served.
  void stapleLater(ConfigPtr cfg, Certificate cert, std::string bundle);
  // Puts the staple of `stapled` on the cached record of the same chain, if it is still cached.
  void attachStaple(const Certificate& stapled);
  // Obtains a new certificate (with a new key) for a revoked one and puts it in its place.
  boost::asio::awaitable<Result<void>> replaceRevoked(Context ctx, Certificate cert, ConfigPtr cfg);

  // Under the write lock.
  void removeCertificateLocked(const Certificate& cert);
  // Entries under a key of their own, outside the hash table and the name index, so maintenance
  // never sees them: the TLS-ALPN-01 challenge certificates. The setters need the write lock.
  void setKeyedLocked(std::string key, Certificate cert);
  void eraseKeyedLocked(const std::string& key);
  std::optional<Certificate> getKeyed(const std::string& key);
  // The certificate whose chain hash is `hash`.
  std::optional<Certificate> getByHash(const std::string& hash);
  std::unique_lock<std::shared_mutex> writeLock() { return std::unique_lock(mu_); }

  const CacheOptions& options() const { return options_; }

  // Starts the maintenance task; NewCache does this.
  void start();

 private:
  void unsyncedCacheCertificate(Certificate cert);
  boost::asio::awaitable<void> maintainAssets();

  CacheOptions options_;
  std::unordered_map<std::string, Certificate> cache_;
  std::unordered_map<std::string, std::vector<std::string>> cacheIndex_;
  std::unordered_map<std::string, Certificate> keyed_;
  std::shared_mutex mu_;
  Context stop_ = Context::WithCancel();
};

std::shared_ptr<Cache> NewCache(CacheOptions options);

// A list of names as the system prints one: "[a b]"; an object's identity as "0x..." .
std::string namesText(const std::vector<std::string>& names);
std::string pointerText(const void* p);

// Queues the renewal of `old` under "renew_" and its first name.
void queueRenewalTask(Context ctx, const Certificate& old, const ConfigPtr& cfg);

}  // namespace quelt::pellory
