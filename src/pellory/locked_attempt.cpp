/*
 * Holds the steps that obtaining and renewing have in common. underLock takes the store lock for a
 * name, runs the given attempt once or through doWithRetry, and releases the lock before it passes
 * on the result or exception. The lock is held across all retries, not taken anew for each.
 */
#include "pellory/locked_attempt.h"

#include <exception>

#include "pellory/async.h"
#include "pellory/log.h"
#include "pellory/storage.h"
#include "platform/blocking.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

asio::awaitable<Result<PrivateKey>> newKey(Config& cfg) {
  auto keySource = cfg.KeySource;
  // (Lambdas that capture by value are named before a co_await: GCC 12 destroys a temporary one
  // twice.)
  auto generate = [keySource] { return keySource->GenerateKey(); };
  co_return co_await platform::RunBlocking(generate);
}

// Without a Wanted callback every name counts as wanted.
Result<void> stillWanted(const Config& cfg, const std::string& name) {
  if (!cfg.Wanted || cfg.Wanted(name)) return platform::ok();
  return ErrNoRetry(Error(Sprintf("[%s] not managed any more: no rule holds the name", name)));
}

asio::awaitable<Result<void>> underLock(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                        std::string name, bool interactive, Context ctx,
                                        const char* verb, AttemptFn fn) {
  const std::string key = cfg->lockKey("cert_acme", name);
  if (auto r = co_await obtainLock(*cfg->Storage, key); !r) co_return r;
  Logf("[INFO][%s] %s: Lock acquired; proceeding...", name, verb);
  Result<void> result = platform::ok();
  // The exception is parked here because C++ forbids co_await inside a catch handler, and
  // releasing the lock has to be awaited.
  std::exception_ptr thrown;
  try {
    if (interactive) {
      result = co_await fn(cfg, issuer, name, ctx);
    } else {
      Attempt attempt = [cfg, issuer, name, fn](Context c) { return fn(cfg, issuer, name, c); };
      result = co_await doWithRetry(ctx, *cfg->Clock, attempt);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  Logf("[INFO][%s] %s: Releasing lock", name, verb);
  // A failed release is only logged; the caller still gets the outcome of the attempt.
  if (auto r = co_await releaseLock(*cfg->Storage, key); !r)
    Logf("[ERROR][%s] %s: Unable to unlock '%s': %v", name, verb, key, r.error());
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace quelt::pellory
