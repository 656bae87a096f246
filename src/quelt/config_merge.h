// Carrying one writer's changes over to a file another writer changed meanwhile: what `mine`
// changed since `base` (both as this process encoded them) is applied to `theirs` (the file as
// it is now), so that edits made beside each other both survive.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "vadrel/encoding/json/json.h"

namespace quelt {

using vadrel::encoding::json::Json;

// Per rule list ("https", "ports", "portmaps"), the names (ConfigEntryName) of the entries that a
// writer set or removed as a whole: for those the file takes exactly the writer's entries of that
// name, whatever the file or the base held.
using ReplacedEntries = std::map<std::string, std::set<std::string>, std::less<>>;

// The name by which entries of a rule list match, as the rules themselves match: the lower-cased
// domain of an HTTP rule, the port of a port rule or port map.
std::string ConfigEntryName(std::string_view domain);
std::string ConfigEntryName(long port);

// Objects merge key by key; the rule lists ("https" by domain, "ports" and "portmaps" by port)
// entry by entry, and so do the firewall lists of their entries (by action and network, numbered
// 1..n again when both sides changed one); any other value that `mine` changed is taken from
// `mine`. An entry that `theirs` removed stays removed when `mine` only changed some of its
// fields; one that `replaced` names is written as `mine` holds it (or left out).
Json MergeConfigChanges(const Json& base, const Json& mine, const Json& theirs,
                        const ReplacedEntries& replaced = {});

}  // namespace quelt
