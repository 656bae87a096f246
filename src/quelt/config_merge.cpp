#include "quelt/config_merge.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace quelt {
namespace {

// The field that names an entry of a rule list; none for any other array.
std::optional<std::string_view> entryKeyOf(std::string_view list) {
  if (list == "https") return "domain";
  if (list == "ports" || list == "portmaps") return "port";
  return std::nullopt;
}

std::string entryKey(const Json& entry, std::string_view field) {
  if (!entry.is_object()) return entry.dump();
  auto it = entry.find(std::string(field));
  if (it == entry.end()) return {};
  return it->is_string() ? platform::AsciiLower(it->get<std::string>()) : it->dump();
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

// `list` is the name of a top-level value, empty below the top.
Json merge(const Json& base, const Json& mine, const Json& theirs, std::string_view list);

Json mergeList(const Json& base, const Json& mine, const Json& theirs, std::string_view field) {
  Json out = Json::array();
  // Their entries in their order, less the ones this writer removed, with its changes applied.
  for (const auto& t : theirs) {
    const std::string key = entryKey(t, field);
    const Json* b = findEntry(base, field, key);
    const Json* m = findEntry(mine, field, key);
    if (b && !m) continue;
    if (m && (!b || *b != *m)) {
      out.push_back(b ? merge(*b, *m, t, {}) : *m);
      continue;
    }
    out.push_back(t);
  }
  // Then the entries this writer added.
  for (const auto& m : mine) {
    const std::string key = entryKey(m, field);
    if (!findEntry(base, field, key) && !findEntry(theirs, field, key)) out.push_back(m);
  }
  return out;
}

Json merge(const Json& base, const Json& mine, const Json& theirs, std::string_view list) {
  if (mine == base) return theirs;
  if (theirs == base) return mine;  // nobody else wrote: exactly this writer's record, in its order
  const bool top = list == "(top)";
  if (base.is_object() && mine.is_object() && theirs.is_object()) {
    Json out = theirs;
    const auto sub = [&](const std::string& key) {
      return top ? std::string_view(key) : std::string_view();
    };
    // An empty list is left out of the file, so a key that is missing on one side stands for an
    // empty value there, and a list merged down to nothing is left out.
    const auto put = [&](const std::string& key, Json merged) {
      if (merged.is_array() && merged.empty())
        out.erase(key);
      else
        out[key] = std::move(merged);
    };
    for (const auto& [key, value] : base.items()) {
      if (mine.contains(key)) continue;
      auto t = out.find(key);
      if (t == out.end()) continue;
      if (value.is_array()) *t = merge(value, Json::array(), *t, sub(key));
      if (!value.is_array() || t->empty()) out.erase(key);
    }
    for (const auto& [key, value] : mine.items()) {
      auto b = base.find(key);
      if (b != base.end() && *b == value) continue;
      auto t = theirs.find(key);
      if (t == theirs.end()) {
        if (b == base.end()) {
          out[key] = value;
          continue;
        }
        // Left out there: merged with an empty value, so what theirs removed stays removed.
        put(key, merge(*b, value, emptyLike(value), sub(key)));
        continue;
      }
      put(key, merge(b != base.end() ? *b : emptyLike(value), value, *t, sub(key)));
    }
    return out;
  }
  if (auto field = entryKeyOf(list);
      field && base.is_array() && mine.is_array() && theirs.is_array())
    return mergeList(base, mine, theirs, *field);
  return mine;
}

}  // namespace

Json MergeConfigChanges(const Json& base, const Json& mine, const Json& theirs) {
  return merge(base, mine, theirs, "(top)");
}

}  // namespace quelt
