#include "pellory/config.h"

#include <mutex>
#include <stdexcept>

#include "pellory/cache.h"
#include "pellory/filestorage.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

namespace {

std::mutex defaultCacheMu;
std::shared_ptr<Cache> defaultCache;
ConfigPtr firstDefaultConfig;

}  // namespace

Config& Default() {
  static Config template_ = [] {
    Config c;
    c.RenewalWindowRatio = 1.0 / 3.0;
    c.KeySource = std::make_shared<StandardKeyGenerator>(P256);
    c.Storage = std::make_shared<FileStorage>(dataDir());
    return c;
  }();
  return template_;
}

ConfigPtr New(std::shared_ptr<Cache> cache, Config cfg) {
  if (!cache)
    throw std::logic_error("cannot make a valid config without a pointer to a certificate cache");
  const Config& d = Default();
  if (!cfg.OnDemand) cfg.OnDemand = d.OnDemand;
  if (!cfg.OnEvent) cfg.OnEvent = d.OnEvent;
  if (!cfg.KeySource) cfg.KeySource = d.KeySource;
  if (cfg.DefaultServerName.empty()) cfg.DefaultServerName = d.DefaultServerName;
  if (!cfg.MustStaple) cfg.MustStaple = d.MustStaple;
  if (!cfg.Storage) cfg.Storage = d.Storage;
  if (cfg.RenewalWindowRatio == 0) cfg.RenewalWindowRatio = d.RenewalWindowRatio;
  // The ACME issuer is the default one; until a configuration names an issuer it obtains
  // nothing.
  if (!cfg.Issuer) {
    cfg.Issuer = d.Issuer;
    if (!cfg.Revoker) cfg.Revoker = d.Revoker;
  }
  if (!cfg.Storage) cfg.Storage = std::make_shared<FileStorage>(dataDir());
  if (!cfg.Clock) cfg.Clock = cache->options().Clock ? cache->options().Clock : SystemClock();
  if (!cfg.JobManager) cfg.JobManager = &Jobs();
  cfg.certCache = std::move(cache);
  return std::make_shared<Config>(std::move(cfg));
}

ConfigPtr NewDefault() {
  std::lock_guard lock(defaultCacheMu);
  if (!defaultCache) {
    CacheOptions options;
    options.GetConfigForCert = [](const Certificate&) -> Result<ConfigPtr> {
      std::lock_guard l(defaultCacheMu);
      return firstDefaultConfig;
    };
    defaultCache = NewCache(std::move(options));
  }
  auto cfg = New(defaultCache, Default());
  if (!firstDefaultConfig) firstDefaultConfig = cfg;
  return cfg;
}

WallTime Config::now() const {
  return Clock ? Clock->Now() : std::chrono::system_clock::now();
}

jobManager& Config::jobs() {
  return JobManager ? *JobManager : Jobs();
}

void Config::emit(const std::string& event, const std::any& data) {
  if (OnEvent) OnEvent(event, data);
}

std::string Config::issuerKey() {
  return Issuer ? Issuer->IssuerKey() : std::string();
}

std::string Config::lockKey(std::string_view op, std::string_view name) {
  return Sprintf("%s_%s_%s", op, name, issuerKey());
}

}  // namespace quelt::pellory
