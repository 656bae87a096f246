// The cache's maintenance: a renewal check every 10 minutes and an OCSP refresh every hour.
#include <algorithm>
#include <ctime>
#include <map>

#include "pellory/async.h"
#include "pellory/cache.h"
#include "pellory/config.h"
#include "pellory/log.h"
#include "pellory/ocsp.h"

namespace quelt::pellory {

// Runs until the sleep reports that the stop context has ended. Holding self keeps the cache alive
// for as long as the loop runs. The first check comes one full interval after the start, not at
// once, and the passes run one after the other in this coroutine, so they never overlap.
asio::awaitable<void> Cache::maintainAssets() {
  auto self = shared_from_this();
  Clock& clock = *options_.Clock;
  Logf("[INFO][cache:%s] Started certificate maintenance routine", pointerText(this));
  const Context ctx = stop_;
  MonoTime nextRenew = clock.Monotonic() + options_.RenewCheckInterval;
  MonoTime nextOCSP = clock.Monotonic() + options_.OCSPCheckInterval;
  for (;;) {
    MonoTime next = std::min(nextRenew, nextOCSP);
    if (!co_await clock.Sleep(next - clock.Monotonic(), ctx)) break;
    MonoTime now = clock.Monotonic();
    // Like a ticker: ticks missed during a long pass are not made up one by one.
    auto advance = [&](MonoTime& tick, Duration interval) {
      // With a 10-minute interval, a tick due at minute 10 and handled at minute 12 moves to 20;
      // handled at minute 35 it moves to 45, since 20 has already passed.
      tick += interval;
      if (tick <= now) tick = now + interval;
    };
    // When both ticks are due, renewal goes first and the OCSP tick stays due for a later turn.
    // Each tick is advanced before its pass, so the interval counts from the start of the pass and
    // not from its end.
    if (now >= nextRenew) {
      advance(nextRenew, options_.RenewCheckInterval);
      co_await RenewManagedCertificates(ctx);
    } else if (now >= nextOCSP) {
      advance(nextOCSP, options_.OCSPCheckInterval);
      co_await updateOCSPStaples(ctx);
    }
  }
  Logf("[INFO][cache:%s] Stopped certificate maintenance routine", pointerText(this));
}

namespace {

std::string longTime(WallTime t) {
  if (t == WallTime()) return "0001-01-01 00:00:00 +0000 UTC";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return std::string(buf) + " +0000 UTC";
}

}  // namespace

// Works on copies in stages: collect the due certificates under the shared lock, fetch responses
// with no lock held, write the results back under the exclusive lock, then submit replacements for
// revoked certificates. Holding mu_ across the fetches would block everyone who needs to write to
// the cache.
asio::awaitable<void> Cache::updateOCSPStaples(Context ctx) {
  auto self = shared_from_this();
  struct Due {
    std::string hash;
    Certificate cert;
    WallTime lastNextUpdate;
  };
  struct Update {
    std::string raw;
    OCSPResponse parsed;
  };
  struct Revoked {
    Certificate cert;
    ConfigPtr cfg;
  };
  const WallTime now = options_.Clock->Now();
  std::vector<Due> due;
  {
    std::shared_lock lock(mu_);
    for (const auto& [hash, cert] : cache_) {
      if (now > cert.NotAfter) continue;
      if (cert.ocsp && freshOCSP(*cert.ocsp, now)) continue;
      // The old NextUpdate is saved separately because stapleOCSP works on the cert in this entry,
      // and the comparison below needs the value from before.
      due.push_back(Due{hash, cert, cert.ocsp ? cert.ocsp->NextUpdate : WallTime()});
    }
  }
  std::map<std::string, Update> updated;
  std::vector<Revoked> revoked;
  for (auto& d : due) {
    auto cfg = getConfig(d.cert);
    if (!cfg) {
      Logf(
          "[ERROR] Getting configuration to manage OCSP for certificate with names %v; unable to "
          "refresh: %v",
          namesText(d.cert.Names), cfg.error());
      continue;
    }
    if (!*cfg) {
      Logf(
          "[ERROR] No configuration associated with certificate for names %v; unable to manage "
          "OCSP",
          namesText(d.cert.Names));
      continue;
    }
    const bool hadResponse = d.cert.ocsp.has_value();
    auto response = co_await stapleOCSP(*(*cfg)->Storage, d.cert, std::nullopt, now);
    if (!response) {
      if (hadResponse) Logf("[ERROR] Checking OCSP: %v", response.error());
      continue;
    }
    // Only a change is written back: a first response counts as one, as does a NextUpdate that
    // moved, say from 10 May to 17 May. If nothing changed, the exclusive lock is not needed.
    if (d.cert.ocsp &&
        (d.lastNextUpdate == WallTime() || d.lastNextUpdate != d.cert.ocsp->NextUpdate)) {
      Logf("[INFO] Advancing OCSP staple for %v from %s to %s", namesText(d.cert.Names),
           longTime(d.lastNextUpdate), longTime(d.cert.ocsp->NextUpdate));
      updated[d.hash] = Update{d.cert.Tls.OCSPStaple, *d.cert.ocsp};
    }
    // The name check matters because the replacement job uses Names.front().
    if (d.cert.managed && !d.cert.Names.empty() && *response &&
        (*response)->status == OCSPResponse::Status::Revoked)
      revoked.push_back(Revoked{d.cert, *cfg});
  }
  if (!updated.empty()) {
    std::unique_lock lock(mu_);
    for (auto& [hash, u] : updated) {
      // Entries are looked up again by hash, since the cache may have changed during the awaits.
      // Only the two staple fields are assigned, so other changes made to the entry meanwhile are
      // kept.
      auto it = cache_.find(hash);
      // Gone from the cache while the response was fetched: nothing to update.
      if (it == cache_.end()) continue;
      it->second.Tls.OCSPStaple = std::move(u.raw);
      it->second.ocsp = u.parsed;
    }
  }
  // Each replacement is a job of its own: its retries must not hold up this pass, the renewal
  // checks or the other certificates.
  for (auto& r : revoked) {
    Logf(
        "[INFO] OCSP status for managed certificate %v (expiration=%s) is REVOKED; attempting to "
        "replace with new certificate",
        namesText(r.cert.Names), longTime(r.cert.NotAfter));
    r.cfg->JobManager->Submit(
        "replace_revoked_" + r.cert.Names.front(),
        [self, ctx, cert = r.cert, cfg = r.cfg] { return self->replaceRevoked(ctx, cert, cfg); });
  }
}

// Reports success to the job manager whatever happens, as failures are dealt with here. If the
// renewal fails, the revoked certificate leaves the cache; if only the reload fails, it stays
// there and the error is logged.
asio::awaitable<Result<void>> Cache::replaceRevoked(Context ctx, Certificate cert, ConfigPtr cfg) {
  auto renewed = co_await cfg->RenewCert(ctx, cert.Names.front(), false, true);
  if (!renewed) {
    Logf(
        "[ERROR] Obtaining new certificate for %v due to OCSP status of revoked: %v; removing "
        "from cache",
        namesText(cert.Names), renewed.error());
    std::unique_lock lock(mu_);
    removeCertificateLocked(cert);
    co_return platform::ok();
  }
  if (auto reloaded = co_await cfg->reloadManagedCertificate(cert); !reloaded)
    Logf("[ERROR] After obtaining new certificate due to OCSP status of revoked: %v",
         reloaded.error());
  co_return platform::ok();
}

// Sorts the managed certificates into three queues: reload from the store, renew, or drop from the
// cache. A problem with one certificate is logged and the pass goes on, so the result is always
// ok. Renewals are only queued here; their outcome shows up in renewalJob.
asio::awaitable<Result<void>> Cache::RenewManagedCertificates(Context ctx) {
  struct Due {
    Certificate cert;
    ConfigPtr cfg;
  };
  std::vector<Certificate> candidates, deleteQueue;
  std::vector<Due> dueNow;
  {
    std::shared_lock lock(mu_);
    for (const auto& [hash, cert] : cache_) {
      if (!cert.managed) continue;
      if (cert.Names.empty()) {
        Logf("[WARNING] Certificate keyed by '%s' has no names: %v - removing from cache", hash,
             namesText(cert.Names));
        // Removal waits until the end, because the shared lock does not permit changes and erasing
        // would disturb the iteration.
        deleteQueue.push_back(cert);
        continue;
      }
      candidates.push_back(cert);
    }
  }
  // Configurations and the store are consulted outside the lock: a renewal may need the write
  // lock (a TLS-ALPN challenge answer is cached), and store reads are slow.
  for (auto& cert : candidates) {
    auto cfg = getConfig(cert);
    if (!cfg) {
      Logf("[ERROR] Getting configuration to manage certificate for names %v; unable to renew: %v",
           namesText(cert.Names), cfg.error());
      continue;
    }
    if (!*cfg) {
      Logf("[ERROR] No configuration associated with certificate for names %v; unable to manage",
           namesText(cert.Names));
      continue;
    }
    if (cert.NeedsRenewal(**cfg)) dueNow.push_back(Due{cert, *cfg});
  }
  std::vector<Due> reloadQueue, renewQueue;
  for (auto& d : dueNow) {
    // The cached copy is due, but the store may already hold a newer certificate. Then a reload is
    // enough and the CA need not be asked.
    auto soon = co_await d.cfg->managedCertInStorageExpiresSoon(d.cert);
    if (!soon) {
      Logf(
          "[NOTICE] Error while checking if certificate for %v in storage is also expiring soon: "
          "%v",
          namesText(d.cert.Names), soon.error());
      // If the store cannot answer, renewing is preferred to letting the certificate run out.
      renewQueue.push_back(d);
    } else if (!*soon) {
      reloadQueue.push_back(d);
    } else {
      renewQueue.push_back(d);
    }
  }
  for (auto& d : reloadQueue) {
    Logf(
        "[INFO] %v Maintenance routine: certificate expires in %s, but is already renewed in "
        "storage; reloading stored certificate",
        namesText(d.cert.Names), FormatDuration(d.cert.NotAfter - d.cfg->now()));
    if (auto r = co_await d.cfg->reloadManagedCertificate(d.cert); !r)
      Logf("[ERROR] Loading renewed certificate: %v", r.error());
  }
  for (auto& d : renewQueue) queueRenewalTask(ctx, d.cert, d.cfg);
  if (!deleteQueue.empty()) {
    std::unique_lock lock(mu_);
    for (auto& cert : deleteQueue) removeCertificateLocked(cert);
  }
  co_return platform::ok();
}

namespace {

asio::awaitable<Result<void>> renewalJob(Context ctx, Certificate old, ConfigPtr cfg) {
  const std::string names = namesText(old.Names);
  Logf("[INFO] %v Maintenance routine: attempting renewal with %v remaining", names,
       FormatDuration(old.NotAfter - cfg->now()));
  auto r = co_await cfg->RenewCert(ctx, old.Names.front(), false);
  if (!r) {
    // On failure an on-demand configuration drops the old certificate from the cache; otherwise it
    // stays cached. The lock guard ends with this block, before the error is built.
    if (cfg->OnDemand) {
      auto lock = cfg->certCache->writeLock();
      cfg->certCache->removeCertificateLocked(old);
    }
    co_return Error::wrap(platform::Sprintf("%v %v", names, r.error()), r.error());
  }
  // The renewal itself has succeeded, so a retry of the job would start with RenewCert again. If
  // the old certificate is still cached, a later maintenance pass can pick up the stored one by
  // reloading.
  if (auto reloaded = co_await cfg->reloadManagedCertificate(old); !reloaded)
    co_return ErrNoRetry(
        Error::wrap(platform::Sprintf("%v %v", names, reloaded.error()), reloaded.error()));
  co_return platform::ok();
}

}  // namespace

// The certificate must have at least one name, which RenewManagedCertificates ensures by setting
// nameless ones aside. The job captures copies, because it can outlive the caller's references.
void queueRenewalTask(Context ctx, const Certificate& old, const ConfigPtr& cfg) {
  Logf("[INFO] %v Maintenance routine: certificate expires in %v; queueing for renewal",
       namesText(old.Names), FormatDuration(old.NotAfter - cfg->now()));
  cfg->JobManager->Submit("renew_" + old.Names.front(),
                          [ctx, old, cfg] { return renewalJob(ctx, old, cfg); });
}

}  // namespace quelt::pellory
