// What is checked before the CA is asked: that the store keeps what it is given, that the issuer
// accepts the names, and whether the store already holds a name's certificate.
#include <mutex>
#include <random>

#include "pellory/config.h"
#include "pellory/keys.h"
#include "pellory/log.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

namespace {

// The pseudo-random source of the storage check, seeded from the clock.
std::mutex randMu;
std::mt19937_64& weakRand() {
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Issuer>>> Config::getPrecheckedIssuer(
    std::vector<std::string> names, bool interactive) {
  if (auto r = co_await checkStorage(); !r)
    co_return Error::wrap(
        Sprintf("failed storage check: %v - storage is probably misconfigured", r.error()),
        r.error());
  if (auto checker = std::dynamic_pointer_cast<PreChecker>(Issuer)) {
    if (auto r = co_await checker->PreCheck(names, interactive); !r) co_return r.error();
  }
  co_return Issuer;
}

asio::awaitable<Result<void>> Config::checkStorage() {
  std::string key, contents(10240, '\0');
  {
    std::lock_guard lock(randMu);
    auto& gen = weakRand();
    key = Sprintf("rw_test_%d", static_cast<std::int64_t>(gen() >> 1));
    for (auto& c : contents) c = static_cast<char>(gen());
  }
  if (auto r = co_await Storage->Store(key, contents); !r) co_return r;
  auto loaded = co_await Storage->Load(key);
  Result<void> result = platform::ok();
  if (!loaded) {
    result = loaded.error();
  } else if (*loaded != contents) {
    result = Error(
        Sprintf("load yielded different value than was stored; expected %d bytes, got %d bytes of "
                "differing elements",
                contents.size(), loaded->size()));
  }
  if (auto d = co_await Storage->Delete(key); !d) {
    Logf("[ERROR] Deleting test key %s from storage: %v", key, d.error());
    if (result) result = d.error();
  }
  co_return result;
}

asio::awaitable<bool> Config::storageHasCertResources(std::string name) {
  const std::string ik = issuerKey();
  co_return co_await Storage->Exists(KeyBuilder::SiteCert(ik, name)) &&
      co_await Storage->Exists(KeyBuilder::SitePrivateKey(ik, name)) &&
      co_await Storage->Exists(KeyBuilder::SiteMeta(ik, name));
}

}  // namespace quelt::pellory
