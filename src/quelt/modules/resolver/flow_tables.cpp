/*
 * Keeps two tables under one lock: flow id to resolver, and flow id to a tuple that also names the
 * HTTP rule. Registration fills them, the remove functions empty them by flow or by rule, and
 * resolverForFlow needs an entry in both. Entries taken out are moved to a local object declared
 * before the lock guard; locals are destroyed in reverse order, so the lock is released first and
 * the resolvers die afterwards.
 */
#include "quelt/modules/resolver/flow_tables.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"

namespace quelt::resolver {
namespace {

// Guards both tables below, including whether they exist at all.
std::mutex resolverMutex;
// Absent until the first registration, dropped by releaseFlows.
std::optional<std::unordered_map<std::uint64_t, std::shared_ptr<tunnel::Resolver>>> lookup;
std::optional<std::unordered_map<std::uint64_t, serviceTuple>> resolvers;

// What a table operation takes out is destroyed after the lock is released: a resolver that
// dies stops its in-process server, which must not happen under the table lock.
struct Forgotten {
  std::vector<std::shared_ptr<tunnel::Resolver>> lookup;
  std::vector<serviceTuple> tuples;
};

}  // namespace

void addToFlows(const tunnel::Flow& flow, std::shared_ptr<tunnel::Resolver> resolver,
                std::shared_ptr<hubs::HttpService> hs, std::shared_ptr<hubs::PortService>) {
  auto id = flow.ID();
  // Must stay declared above the lock guard, here and in the functions below; the other way round,
  // replaced resolvers would be destroyed with the lock held.
  Forgotten old;
  std::lock_guard lock(resolverMutex);
  if (!lookup) lookup.emplace();
  if (!resolvers) resolvers.emplace();
  if (resolver) {
    auto& slot = (*lookup)[id];
    // The resolver is copied here because the tuple below takes the original. On a first
    // registration the old value is merely a null pointer.
    old.lookup.push_back(std::exchange(slot, resolver));
  }
  auto& tuple = (*resolvers)[id];
  old.tuples.push_back(
      std::exchange(tuple, serviceTuple{std::move(resolver), std::move(hs), nullptr, flow}));
}

bool removeFromFlows(const tunnel::Flow& flow) {
  auto id = flow.ID();
  Forgotten old;
  std::lock_guard lock(resolverMutex);
  bool had = false;
  if (lookup) {
    if (auto it = lookup->find(id); it != lookup->end()) {
      old.lookup.push_back(std::move(it->second));
      lookup->erase(it);
    }
  }
  if (resolvers) {
    if (auto it = resolvers->find(id); it != resolvers->end()) {
      old.tuples.push_back(std::move(it->second));
      resolvers->erase(it);
      had = true;
    }
  }
  return had;
}

bool removeHttpRuleFlows(std::string_view domain, const hubs::HttpService* keep) {
  Forgotten old;
  std::lock_guard lock(resolverMutex);
  if (!resolvers) return false;
  bool had = false;
  for (auto it = resolvers->begin(); it != resolvers->end();) {
    const auto& hs = it->second.hs;
    // Tuples without an HTTP rule are passed over. `keep` is compared by address, so a new rule
    // object for the same domain can keep its flows while those of the object it replaces are
    // removed.
    if (!hs || hs.get() == keep || !platform::AsciiIEquals(hs->Domain, domain)) {
      ++it;
      continue;
    }
    if (lookup) {
      if (auto found = lookup->find(it->first); found != lookup->end()) {
        old.lookup.push_back(std::move(found->second));
        lookup->erase(found);
        had = true;
      }
    }
    old.tuples.push_back(std::move(it->second));
    // Erasing returns the next valid iterator, which is why the loop header does not advance it.
    it = resolvers->erase(it);
  }
  return had;
}

void releaseFlows() {
  std::optional<std::unordered_map<std::uint64_t, std::shared_ptr<tunnel::Resolver>>> oldLookup;
  std::optional<std::unordered_map<std::uint64_t, serviceTuple>> oldResolvers;
  std::lock_guard lock(resolverMutex);
  // Swapping with empty optionals leaves both tables absent, and the old contents are destroyed
  // only after the lock is released.
  oldLookup.swap(lookup);
  oldResolvers.swap(resolvers);
}

Result<std::pair<std::shared_ptr<tunnel::Resolver>, serviceTuple>> resolverForFlow(
    std::uint64_t flowID) {
  std::lock_guard lock(resolverMutex);
  std::shared_ptr<tunnel::Resolver> resolver;
  if (lookup) {
    // The shared pointer is copied under the lock, so the caller can run the resolver without the
    // lock even if the flow is removed meanwhile.
    if (auto it = lookup->find(flowID); it != lookup->end()) resolver = it->second;
  }
  if (!resolver) return Error("no resolver for flow");
  if (!resolvers) return Error("warning, no associated service tuple for flow");
  auto it = resolvers->find(flowID);
  if (it == resolvers->end()) return Error("warning, no associated service tuple for flow");
  return std::make_pair(std::move(resolver), it->second);
}

}  // namespace quelt::resolver
