// Managing a name: its certificate is loaded into the cache, and obtained or renewed when the store
// has none or it is due, at once or as a background job.
#include "pellory/cache.h"
#include "pellory/config.h"
#include "pellory/storage.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

// Takes the names in order and stops at the first error; names handled before it stay managed.
// With OnDemand set, names only join the whitelist, once each, and no certificate is loaded or
// ordered here.
asio::awaitable<Result<void>> Config::ManageSync(std::vector<std::string> names) {
  for (auto& name : names) {
    if (OnDemand) {
      if (!OnDemand->whitelistContains(name)) OnDemand->hostWhitelist.push_back(name);
      continue;
    }
    if (auto r = co_await manageOne(Context::Background(), name, false); !r) co_return r;
  }
  co_return platform::ok();
}

// Loading from the store is still awaited for each name, so those errors reach the caller.
// Failures to obtain or renew do not, as they happen in the submitted jobs.
asio::awaitable<Result<void>> Config::ManageAsync(Context ctx, std::vector<std::string> names) {
  for (auto& name : names) {
    if (OnDemand) {
      if (!OnDemand->whitelistContains(name)) OnDemand->hostWhitelist.push_back(name);
      continue;
    }
    if (auto r = co_await manageOne(ctx, name, true); !r) co_return r;
  }
  co_return platform::ok();
}

namespace {

asio::awaitable<Result<void>> obtainStep(ConfigPtr cfg, Context ctx, std::string name,
                                         bool interactive) {
  if (auto r = co_await cfg->ObtainCert(ctx, name, interactive); !r)
    co_return Error::wrap(Sprintf("%s: obtaining certificate: %v", name, r.error()), r.error());
  if (auto c = co_await cfg->CacheManagedCertificate(name); !c)
    co_return Error::wrap(
        Sprintf("%s: caching certificate after obtaining it: %v", name, c.error()), c.error());
  co_return platform::ok();
}

// Takes the certificate that was cached before the renewal, because reloadManagedCertificate needs
// to know which one to replace.
asio::awaitable<Result<void>> renewStep(ConfigPtr cfg, Context ctx, std::string name,
                                        Certificate cached, bool interactive) {
  if (auto r = co_await cfg->RenewCert(ctx, name, interactive); !r)
    co_return Error::wrap(Sprintf("%s: renewing certificate: %v", name, r.error()), r.error());
  if (auto r = co_await cfg->reloadManagedCertificate(cached); !r)
    co_return Error::wrap(
        Sprintf("%s: reloading renewed certificate into memory: %v", name, r.error()), r.error());
  co_return platform::ok();
}

}  // namespace

// Tries the store first and turns to the CA only if nothing is there or the certificate is due. In
// the foreground the step runs interactively, with a single attempt; as a job it runs
// non-interactively, on the retry schedule.
asio::awaitable<Result<void>> Config::manageOne(Context ctx, std::string name, bool async) {
  auto self = shared_from_this();
  auto cert = co_await CacheManagedCertificate(name);
  if (!cert) {
    // Only a missing certificate leads to an order. Any other load error is returned, so a store
    // that cannot be read does not cause a new certificate to be requested.
    if (!IsNotExist(cert.error()))
      co_return Error::wrap(Sprintf("%s: caching certificate: %v", name, cert.error()),
                            cert.error());
    if (!async) co_return co_await obtainStep(self, ctx, name, true);
    jobs().Submit("obtain_" + name,
                  [self, ctx, name] { return obtainStep(self, ctx, name, false); });
    co_return platform::ok();
  }
  if (!cert->NeedsRenewal(*this)) co_return platform::ok();
  if (!async) co_return co_await renewStep(self, ctx, name, *cert, true);
  jobs().Submit("renew_" + name,
                [self, ctx, name, c = *cert] { return renewStep(self, ctx, name, c, false); });
  // The certificate that is due is already cached at this point and remains there while the job
  // runs.
  co_return platform::ok();
}

}  // namespace quelt::pellory
