// Carrying one writer's changes over to a file another writer changed meanwhile: what `mine`
// changed since `base` (both as this process encoded them) is applied to `theirs` (the file as
// it is now), so that edits made beside each other both survive.
#pragma once

#include "vadrel/encoding/json/json.h"

namespace quelt {

using vadrel::encoding::json::Json;

// Objects merge key by key; the rule lists ("https" by domain, "ports" and "portmaps" by port)
// entry by entry; any other value that `mine` changed is taken from `mine`. An entry that
// `theirs` removed stays removed, even when `mine` changed it.
Json MergeConfigChanges(const Json& base, const Json& mine, const Json& theirs);

}  // namespace quelt
