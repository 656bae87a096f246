/*
 * Tells a missing key from other store failures, keeps the process's table of held locks, and
 * writes several keys as one set. obtainLock and releaseLock touch the table only after the
 * storage call has succeeded, and holdsLock reads it without asking the storage. locksMu is taken
 * after the await, so it is not held across a suspension.
 */
#include "pellory/storage.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "platform/format.h"

namespace quelt::pellory {

namespace {

std::mutex locksMu;
std::map<std::string, const Storage*>& locks() {
  static std::map<std::string, const Storage*> table;
  return table;
}

}  // namespace

// Equality of std::error_code includes the category, so ENOENT is tested in both the generic and
// the system one.
bool IsNotExist(const Error& e) {
  return e.is(std::error_code(ENOENT, std::generic_category())) ||
         e.is(std::error_code(ENOENT, std::system_category()));
}

asio::awaitable<Result<void>> obtainLock(Storage& storage, const std::string& key) {
  auto r = co_await storage.Lock(key);
  if (r) {
    std::lock_guard lock(locksMu);
    locks()[key] = &storage;
  }
  co_return r;
}

asio::awaitable<Result<void>> releaseLock(Storage& storage, const std::string& key) {
  auto r = co_await storage.Unlock(key);
  if (r) {
    std::lock_guard lock(locksMu);
    locks().erase(key);
  }
  co_return r;
}

bool holdsLock(const Storage& storage, const std::string& key) {
  std::lock_guard lock(locksMu);
  auto it = locks().find(key);
  return it != locks().end() && it->second == &storage;
}

asio::awaitable<Result<void>> storeTx(Storage& storage, std::vector<keyValue> pairs) {
  // What each key held before, so a failure puts the whole previous set back: a renewal whose
  // metadata cannot be written must not cost the certificate and key in use.
  std::vector<std::optional<std::string>> before;
  before.reserve(pairs.size());
  // Each pass adds one entry or returns, so before[i] belongs to pairs[i]; a read error ends here
  // with nothing written.
  for (const auto& p : pairs) {
    auto old = co_await storage.Load(p.key);
    if (old) {
      before.emplace_back(std::move(*old));
    } else if (IsNotExist(old.error())) {
      before.emplace_back();
    } else {
      co_return Error::wrap(
          platform::Sprintf("reading %s before replacing it: %v", p.key, old.error()), old.error());
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto r = co_await storage.Store(pairs[i].key, pairs[i].value);
    if (!r) {
      // If the third of three pairs fails, i is 2 and j runs 1, 0; a failure at the first pair
      // undoes nothing.
      for (std::size_t j = i; j-- > 0;) {
        if (before[j]) {
          (void)co_await storage.Store(pairs[j].key, std::move(*before[j]));
        } else {
          (void)co_await storage.Delete(pairs[j].key);
        }
      }
      co_return r;
    }
  }
  co_return platform::ok();
}

}  // namespace quelt::pellory
