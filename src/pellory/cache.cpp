/*
 * Fills and reads the in-memory certificate cache. Lookups take mu_ shared and hand out copies,
 * while changes take it exclusively and keep cache_ and cacheIndex_ in step. Config's methods
 * build a record from the store, from PEM or from a ready TLS chain, with a stored staple where
 * there is one, and put it in the cache. Only after that does stapleLater ask for a missing staple
 * in a task of its own, whose answer attachStaple writes back by chain hash. No lock is held
 * across a co_await, so a slow store or responder does not block handshakes.
 */
#include "pellory/cache.h"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "pellory/async.h"
#include "pellory/config.h"
#include "pellory/log.h"
#include "pellory/ocsp.h"
#include "platform/blocking.h"
#include "platform/path_error.h"

namespace quelt::pellory {

namespace {

// Text in UTC, such as "2031-04-09 07:05:00", which takes 19 of the 32 bytes. gmtime_r writes into
// the local `utc`, so concurrent callers share no buffer.
std::string dateText(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

}  // namespace

std::string pointerText(const void* p) {
  return platform::Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(p));
}

std::string namesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

// Without GetConfigForCert the constructor throws std::logic_error, since getConfig calls it
// unchecked. Zero or negative intervals count as unset: a RenewCheckInterval of 0 becomes 10
// minutes. No task starts here, as shared_from_this does not work before a shared_ptr owns the
// object.
Cache::Cache(CacheOptions options) : options_(std::move(options)) {
  if (!options_.GetConfigForCert)
    throw std::logic_error("cache must be initialized with a GetConfigForCert callback");
  if (options_.OCSPCheckInterval <= Duration::zero())
    options_.OCSPCheckInterval = DefaultOCSPCheckInterval;
  if (options_.RenewCheckInterval <= Duration::zero())
    options_.RenewCheckInterval = DefaultRenewCheckInterval;
  if (!options_.Clock) options_.Clock = SystemClock();
  if (!options_.Executor) options_.Executor = BackgroundExecutor();
}

// The cache has to live in a shared_ptr, because stapleLater calls shared_from_this; construction
// and start are therefore two steps.
std::shared_ptr<Cache> NewCache(CacheOptions options) {
  auto cache = std::make_shared<Cache>(std::move(options));
  cache->start();
  return cache;
}

void Cache::start() {
  // An exception that ends the coroutine arrives here as an exception_ptr and would vanish unless
  // it is rethrown and logged. A second call to start would spawn a second maintenance task.
  boost::asio::co_spawn(options_.Executor, maintainAssets(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Logf("[ERROR] Certificate maintenance: %s", ex.what());
    }
  });
}

void Cache::Stop() {
  stop_.Cancel();
}

void Cache::cacheCertificate(Certificate cert) {
  std::unique_lock lock(mu_);
  unsyncedCacheCertificate(std::move(cert));
}

// The caller holds the write lock. A chain that is already cached keeps its first record, so new
// tags or a new staple on a duplicate are dropped; returning before the index is touched also
// keeps its hash from being listed twice.
void Cache::unsyncedCacheCertificate(Certificate cert) {
  if (cache_.count(cert.hash)) return;
  for (const auto& name : cert.Names) cacheIndex_[name].push_back(cert.hash);
  // The key is a copy of its own, because `cert` is moved from in the same emplace call.
  std::string hash = cert.hash;
  cache_.emplace(std::move(hash), std::move(cert));
}

// Undoes unsyncedCacheCertificate by way of the names in `cert`, which must be the ones the record
// was indexed under. std::erase drops all copies of the hash, so a name listed twice does no harm.
// Emptied lists go too, or the index would grow with names that no longer have a certificate.
void Cache::removeCertificateLocked(const Certificate& cert) {
  for (const auto& name : cert.Names) {
    auto it = cacheIndex_.find(name);
    if (it == cacheIndex_.end()) continue;
    auto& list = it->second;
    std::erase(list, cert.hash);
    if (list.empty()) cacheIndex_.erase(it);
  }
  cache_.erase(cert.hash);
}

// An existing entry under `key` is overwritten, unlike in the hash table, where the first record
// stays.
void Cache::setKeyedLocked(std::string key, Certificate cert) {
  keyed_.insert_or_assign(std::move(key), std::move(cert));
}

void Cache::eraseKeyedLocked(const std::string& key) {
  keyed_.erase(key);
}

// Returns a copy, as a reference into the map could dangle once the lock is released and a writer
// erases the entry.
std::optional<Certificate> Cache::getKeyed(const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = keyed_.find(key);
  if (it == keyed_.end()) return std::nullopt;
  return it->second;
}

std::optional<Certificate> Cache::getByHash(const std::string& hash) {
  std::shared_lock lock(mu_);
  auto it = cache_.find(hash);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

// Removal and insertion share one write lock, so no reader finds the name without a certificate in
// between. The removal must come first: if both records have the same hash, inserting first would
// return early as a duplicate, and the removal would then take the only record away.
void Cache::replaceCertificate(const Certificate& oldCert, Certificate newCert) {
  // Names and expiry are copied out before `newCert` is moved, so that the log line can be written
  // after the lock is released.
  std::vector<std::string> names = newCert.Names;
  WallTime notAfter = newCert.NotAfter;
  {
    std::unique_lock lock(mu_);
    removeCertificateLocked(oldCert);
    unsyncedCacheCertificate(std::move(newCert));
  }
  Logf("[INFO] Replaced certificate in cache for %v (new expiration date: %s)", namesText(names),
       dateText(notAfter));
}

// Certificates come in the order in which they were cached under the name; an unknown name gives
// an empty list. The name is looked up as given, without lowercasing or wildcard expansion.
std::vector<Certificate> Cache::getAllMatchingCerts(const std::string& name) {
  std::shared_lock lock(mu_);
  std::vector<Certificate> out;
  auto it = cacheIndex_.find(name);
  if (it == cacheIndex_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& hash : it->second) {
    auto c = cache_.find(hash);
    if (c != cache_.end()) out.push_back(c->second);
  }
  return out;
}

std::vector<Certificate> Cache::getAllCerts() {
  std::shared_lock lock(mu_);
  std::vector<Certificate> out;
  out.reserve(cache_.size());
  for (const auto& [hash, cert] : cache_) out.push_back(cert);
  return out;
}

// The stars accumulate, because `labels` keeps them between turns: "a.b.c" is looked up as itself,
// then as "*.b.c", "*.*.c" and "*.*.*". Results are joined without removing duplicates, so a
// certificate for both "a.b.c" and "*.b.c" appears twice, its exact match first. Each lookup locks
// on its own, so the cache may change between them.
std::vector<Certificate> Cache::AllMatchingCertificates(const std::string& name) {
  std::vector<Certificate> out = getAllMatchingCerts(name);
  std::vector<std::string> labels;
  std::string_view rest = name;
  for (;;) {
    auto dot = rest.find('.');
    labels.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (auto& label : labels) {
    label = "*";
    std::string candidate;
    for (std::size_t k = 0; k < labels.size(); ++k) candidate += (k ? "." : "") + labels[k];
    auto more = getAllMatchingCerts(candidate);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// A null config and a config without a cache both pass, so callers must expect a null pointer in a
// successful result. Only a config tied to another cache is refused, as its methods would change
// that cache instead of this one.
Result<ConfigPtr> Cache::getConfig(const Certificate& cert) {
  auto cfg = options_.GetConfigForCert(cert);
  if (!cfg) return cfg.error();
  if (*cfg && (*cfg)->certCache && (*cfg)->certCache.get() != this)
    return Error(platform::Sprintf(
        "config returned for certificate %v is not nil and points to different cache; got %p, "
        "expected %p (this one)",
        namesText(cert.Names), pointerText((*cfg)->certCache.get()), pointerText(this)));
  return *cfg;
}

namespace {

// The parameters are taken by value because they live in the coroutine's frame, which outlasts the
// call that spawned it; the shared pointers keep cache and config alive until the answer is in. A
// failure is only logged and leaves the cached record as it is.
asio::awaitable<void> stapleTask(std::shared_ptr<Cache> cache, ConfigPtr cfg, Certificate cert,
                                 std::string bundle) {
  auto r = co_await stapleOCSP(*cfg->Storage, cert, bundle, cfg->now());
  if (!r) {
    Logf("[WARNING] Stapling OCSP: %v", r.error());
    co_return;
  }
  // A call that succeeds may still bring no response, and then there is nothing to attach.
  if (cert.ocsp) cache->attachStaple(cert);
}

}  // namespace

void Cache::attachStaple(const Certificate& stapled) {
  std::unique_lock lock(mu_);
  // Replaced or removed meanwhile: the newer record staples on its own.
  auto it = cache_.find(stapled.hash);
  if (it == cache_.end()) return;
  // Just the two staple fields are copied, because `stapled` is an older copy and writing it back
  // whole would undo other changes made to the record since.
  it->second.Tls.OCSPStaple = stapled.Tls.OCSPStaple;
  it->second.ocsp = stapled.ocsp;
}

void Cache::stapleLater(ConfigPtr cfg, Certificate cert, std::string bundle) {
  boost::asio::co_spawn(
      options_.Executor,
      stapleTask(shared_from_this(), std::move(cfg), std::move(cert), std::move(bundle)),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          Logf("[ERROR] Stapling OCSP: %s", ex.what());
        }
      });
}

// Loading from the store into the cache.

asio::awaitable<Result<Certificate>> Config::loadManagedCertificate(std::string name,
                                                                    std::string* bundle) {
  auto res = co_await loadCertResource(*this, name);
  if (!res) co_return res.error();
  auto cert = co_await makeCertificateWithOCSP(res->CertificatePEM, res->PrivateKeyPEM);
  if (!cert) co_return cert.error();
  // Set here and not by makeCertificate, so certificates from the unmanaged paths keep the default
  // of false.
  cert->managed = true;
  // makeCertificateWithOCSP received a copy of the PEM, so the original can still be handed to a
  // caller that needs it for stapleLater.
  if (bundle) *bundle = std::move(res->CertificatePEM);
  co_return *cert;
}

asio::awaitable<Result<Certificate>> Config::CacheManagedCertificate(std::string name) {
  std::string bundle;
  auto cert = co_await loadManagedCertificate(name, &bundle);
  if (!cert) co_return cert.error();
  // Cached before stapleLater is called, since attachStaple drops an answer whose hash it does not
  // find.
  certCache->cacheCertificate(*cert);
  if (!cert->ocsp) certCache->stapleLater(shared_from_this(), *cert, std::move(bundle));
  emit("cached_managed_cert", cert->Names);
  co_return *cert;
}

// Swaps `old` for what the store now holds under its first name. If loading fails, the cache is
// not touched and `old` goes on being served.
asio::awaitable<Result<void>> Config::reloadManagedCertificate(Certificate old) {
  Logf("[INFO] Reloading managed certificate for %v", namesText(old.Names));
  // (Named first: GCC 12 destroys a conditional's temporary inside co_await twice.)
  const std::string first = old.Names.empty() ? std::string() : old.Names.front();
  std::string bundle;
  auto fresh = co_await loadManagedCertificate(first, &bundle);
  if (!fresh)
    co_return Error::wrap(platform::Sprintf("loading managed certificate for %v from storage: %v",
                                            namesText(old.Names), fresh.error()),
                          fresh.error());
  const bool stapled = fresh->ocsp.has_value();
  // replaceCertificate consumes `fresh`, so the staple check and this copy for the background
  // request have to come before it.
  Certificate cached = *fresh;
  certCache->replaceCertificate(old, std::move(*fresh));
  if (!stapled) certCache->stapleLater(shared_from_this(), std::move(cached), std::move(bundle));
  co_return platform::ok();
}

// Judges the stored certificate by its own validity dates, not by those of the cached `cert`, and
// caches nothing. False therefore means that the store holds one that is not yet due and can be
// reloaded instead of renewed.
asio::awaitable<Result<bool>> Config::managedCertInStorageExpiresSoon(Certificate cert) {
  const std::string first = cert.Names.empty() ? std::string() : cert.Names.front();
  auto res = co_await loadCertResource(*this, first);
  if (!res) co_return res.error();
  auto stored = makeCertificate(res->CertificatePEM, res->PrivateKeyPEM);
  if (!stored) co_return stored.error();
  co_return currentlyInRenewalWindow(stored->NotBefore, stored->NotAfter, RenewalWindowRatio,
                                     now());
}

// Fails only if the PEM pair does not make a certificate. Success does not promise a staple, so
// callers check `ocsp` and turn to stapleLater when it is empty.
asio::awaitable<Result<Certificate>> Config::makeCertificateWithOCSP(std::string certPEM,
                                                                     std::string keyPEM) {
  auto cert = makeCertificate(certPEM, keyPEM);
  if (!cert) co_return cert.error();
  // Only a stored staple here: asking the responder waits for it, and no OCSP trouble may keep
  // a certificate from being cached and served; the caller asks in the background.
  if (auto r = co_await stapleOCSP(*Storage, *cert, certPEM, now(), false); !r)
    Logf("[WARNING] Stapling OCSP: %v", r.error());
  co_return *cert;
}

asio::awaitable<Result<void>> Config::CacheUnmanagedCertificatePEMBytes(
    std::string certPEM, std::string keyPEM, std::vector<std::string> tags) {
  auto cert = co_await makeCertificateWithOCSP(certPEM, keyPEM);
  if (!cert) co_return cert.error();
  // Tags must be set before caching, because the cache stores a copy and later changes to `cert`
  // would not reach it.
  cert->Metadata.Tags = std::move(tags);
  certCache->cacheCertificate(*cert);
  if (!cert->ocsp) certCache->stapleLater(shared_from_this(), *cert, std::move(certPEM));
  emit("cached_unmanaged_cert", cert->Names);
  co_return platform::ok();
}

asio::awaitable<Result<void>> Config::CacheUnmanagedCertificatePEMFile(
    std::string certFile, std::string keyFile, std::vector<std::string> tags) {
  // File reads block, so they run through RunBlocking. Capturing by reference works because the
  // paths live in this coroutine's frame, which stays in place while it is suspended.
  auto files = co_await platform::RunBlocking([&]() -> Result<std::pair<std::string, std::string>> {
    auto readAll = [](const std::string& path) -> Result<std::string> {
      FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) return platform::PathError("open", path, errno);
      std::string out;
      char buf[16384];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      // fread returns 0 at the end of the file as well as on an error, so ferror tells them apart,
      // and it has to be asked before fclose.
      bool failed = std::ferror(f);
      std::fclose(f);
      if (failed) return platform::PathError("read", path, EIO);
      return Result<std::string>(boost::system::in_place_value, std::move(out));
    };
    auto c = readAll(certFile);
    if (!c) return c.error();
    auto k = readAll(keyFile);
    if (!k) return k.error();
    return std::make_pair(std::move(*c), std::move(*k));
  });
  if (!files) co_return files.error();
  co_return co_await CacheUnmanagedCertificatePEMBytes(std::move(files->first),
                                                       std::move(files->second), std::move(tags));
}

asio::awaitable<Result<void>> Config::CacheUnmanagedTLSCertificate(TLSCertificate tls,
                                                                   std::vector<std::string> tags) {
  Certificate cert;
  if (auto r = fillCertFromLeaf(cert, std::move(tls)); !r) co_return r.error();
  if (auto r = co_await stapleOCSP(*Storage, cert, std::nullopt, now(), false); !r)
    Logf("[WARNING] Stapling OCSP: %v", r.error());
  emit("cached_unmanaged_cert", cert.Names);
  cert.Metadata.Tags = std::move(tags);
  certCache->cacheCertificate(cert);
  if (!cert.ocsp) {
    // There is no PEM on this path, so it is rebuilt from the DER chain, and only when a staple is
    // missing. This must happen before `cert` is moved on the next line.
    std::string bundle = chainPEM(cert.Tls.Chain);
    certCache->stapleLater(shared_from_this(), std::move(cert), std::move(bundle));
  }
  co_return platform::ok();
}

}  // namespace quelt::pellory
