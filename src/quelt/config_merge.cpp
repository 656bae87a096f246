#include "quelt/config_merge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace quelt {
namespace {

const std::set<std::string> kNoNames;

// The field that names an entry of a rule list; none for any other key.
std::optional<std::string_view> entryKeyOf(std::string_view list) {
  if (list == "https") return "domain";
  if (list == "ports" || list == "portmaps") return "port";
  return std::nullopt;
}

// Where a value sits: what its arrays are made of decides how they merge.
enum class Place { top, ruleList, ruleEntry, firewall, other };

Place below(Place p, std::string_view key) {
  if (p == Place::top) return entryKeyOf(key) ? Place::ruleList : Place::other;
  if (p == Place::ruleEntry && key == "firewall") return Place::firewall;
  return Place::other;
}

std::string entryKey(const Json& entry, std::string_view field) {
  if (!entry.is_object()) return entry.dump();
  auto it = entry.find(std::string(field));
  if (it == entry.end()) return {};
  return it->is_string() ? ConfigEntryName(it->get<std::string>()) : it->dump();
}

const Json* findEntry(const Json& list, std::string_view field, const std::string& key) {
  for (const auto& e : list)
    if (entryKey(e, field) == key) return &e;
  return nullptr;
}

Json emptyLike(const Json& v) {
  if (v.is_array()) return Json::array();
  if (v.is_object()) return Json::object();
  return Json();
}

Json merge(const Json& base, const Json& mine, const Json& theirs, Place place);

// A firewall entry is the same entry by what it does; its sequence number is only its place.
std::string firewallId(const Json& e) {
  if (!e.is_object()) return e.dump();
  return e.value("action", Json()).dump() + " " + e.value("network", Json()).dump();
}

std::vector<Json> bySequence(const Json& list) {
  std::vector<Json> out(list.begin(), list.end());
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const auto seq = [](const Json& e) {
      return e.is_object() ? e.value("sequence", Json(0)).get<long long>() : 0;
    };
    return seq(a) < seq(b);
  });
  return out;
}

Json mergeFirewall(const Json& base, const Json& mine, const Json& theirs) {
  const std::vector<Json> b = bySequence(base), m = bySequence(mine);
  std::vector<Json> out = bySequence(theirs);
  std::map<std::string, int> inBase, inMine;
  for (const auto& e : b) ++inBase[firewallId(e)];
  for (const auto& e : m) ++inMine[firewallId(e)];
  // What this writer removed goes, from their list too.
  for (const auto& [key, n] : inBase)
    for (int gone = n - inMine[key]; gone > 0; --gone) {
      const std::string& id = key;  // a lambda cannot name a structured binding (clang 14)
      auto it =
          std::find_if(out.begin(), out.end(), [&](const Json& e) { return firewallId(e) == id; });
      if (it == out.end()) break;
      out.erase(it);
    }
  // What it added goes in before the entry that follows it here, or last: entries appended
  // beside each other are all kept, one after the other.
  std::map<std::string, int> seen;
  std::vector<bool> added(m.size());
  for (std::size_t i = 0; i < m.size(); ++i)
    added[i] = ++seen[firewallId(m[i])] > inBase[firewallId(m[i])];
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!added[i]) continue;
    auto at = out.end();
    for (std::size_t j = i + 1; j < m.size() && at == out.end(); ++j) {
      if (added[j]) continue;
      at = std::find_if(out.begin(), out.end(),
                        [&](const Json& e) { return firewallId(e) == firewallId(m[j]); });
    }
    out.insert(at, m[i]);
  }
  Json list = Json::array();
  int seq = 0;
  for (auto& e : out) {
    if (e.is_object()) e["sequence"] = ++seq;
    list.push_back(std::move(e));
  }
  return list;
}

Json mergeList(const Json& base, const Json& mine, const Json& theirs, std::string_view field,
               const std::set<std::string>& replaced) {
  Json out = Json::array();
  std::set<std::string> written;
  const auto putReplaced = [&](const std::string& key) {
    if (!written.insert(key).second) return;
    for (const auto& m : mine)
      if (entryKey(m, field) == key) out.push_back(m);
  };
  // Their entries in their order, less the ones this writer removed, with its changes applied.
  for (const auto& t : theirs) {
    const std::string key = entryKey(t, field);
    if (replaced.contains(key)) {
      putReplaced(key);
      continue;
    }
    const Json* b = findEntry(base, field, key);
    const Json* m = findEntry(mine, field, key);
    if (b && !m) continue;
    if (m && (!b || *b != *m)) {
      out.push_back(b ? merge(*b, *m, t, Place::ruleEntry) : *m);
      continue;
    }
    out.push_back(t);
  }
  // Then the entries this writer added.
  for (const auto& m : mine) {
    const std::string key = entryKey(m, field);
    if (replaced.contains(key))
      putReplaced(key);
    else if (!findEntry(base, field, key) && !findEntry(theirs, field, key))
      out.push_back(m);
  }
  return out;
}

// An empty list is left out of the file, so a key that is missing on one side stands for an
// empty value there, and a list merged down to nothing is left out.
void put(Json& out, const std::string& key, Json merged) {
  if (merged.is_array() && merged.empty())
    out.erase(key);
  else
    out[key] = std::move(merged);
}

Json mergeObject(const Json& base, const Json& mine, const Json& theirs, Place place) {
  Json out = theirs;
  const auto skip = [&](const std::string& key) {
    return place == Place::top && entryKeyOf(key);  // the caller merges the rule lists
  };
  for (const auto& [key, value] : base.items()) {
    if (mine.contains(key) || skip(key)) continue;
    auto t = out.find(key);
    if (t == out.end()) continue;
    if (value.is_array()) *t = merge(value, Json::array(), *t, below(place, key));
    if (!value.is_array() || t->empty()) out.erase(key);
  }
  for (const auto& [key, value] : mine.items()) {
    if (skip(key)) continue;
    auto b = base.find(key);
    if (b != base.end() && *b == value) continue;
    auto t = theirs.find(key);
    if (t == theirs.end()) {
      if (b == base.end()) {
        out[key] = value;
        continue;
      }
      // Left out there: merged with an empty value, so what theirs removed stays removed.
      put(out, key, merge(*b, value, emptyLike(value), below(place, key)));
      continue;
    }
    put(out, key, merge(b != base.end() ? *b : emptyLike(value), value, *t, below(place, key)));
  }
  return out;
}

Json merge(const Json& base, const Json& mine, const Json& theirs, Place place) {
  if (mine == base) return theirs;
  if (theirs == base) return mine;  // nobody else wrote: exactly this writer's value, in its order
  if (base.is_object() && mine.is_object() && theirs.is_object())
    return mergeObject(base, mine, theirs, place);
  if (base.is_array() && mine.is_array() && theirs.is_array()) {
    if (place == Place::firewall) return mergeFirewall(base, mine, theirs);
  }
  return mine;
}

const Json& listOf(const Json& record, const std::string& key) {
  static const Json empty = Json::array();
  if (!record.is_object()) return empty;
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : empty;
}

}  // namespace

std::string ConfigEntryName(std::string_view domain) {
  return platform::AsciiLower(domain);
}

std::string ConfigEntryName(long port) {
  return std::to_string(port);
}

Json MergeConfigChanges(const Json& base, const Json& mine, const Json& theirs,
                        const ReplacedEntries& replaced) {
  if (theirs == base) return mine;  // nobody else wrote: exactly this writer's record
  if (mine == base && replaced.empty()) return theirs;
  if (!base.is_object() || !mine.is_object() || !theirs.is_object()) return mine;
  Json out = mergeObject(base, mine, theirs, Place::top);
  for (const std::string list : {"https", "ports", "portmaps"}) {
    const Json &b = listOf(base, list), &m = listOf(mine, list), &t = listOf(theirs, list);
    auto names = replaced.find(list);
    const auto& keys = names != replaced.end() ? names->second : kNoNames;
    if (keys.empty() && m == b) continue;  // theirs stands
    if (t == b)
      put(out, list, m);
    else
      put(out, list, mergeList(b, m, t, *entryKeyOf(list), keys));
  }
  return out;
}

}  // namespace quelt
