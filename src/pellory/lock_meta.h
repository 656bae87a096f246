// The content of a lock file: when it was made and when its holder last refreshed it, as one
// compact JSON object followed by a newline.
#pragma once

#include <string>
#include <string_view>

#include "pellory/clock.h"
#include "platform/error.h"

namespace quelt::pellory {

struct LockMeta {
  WallTime Created;  // the epoch stands for the zero time
  WallTime Updated;
};

std::string encodeLockMeta(const LockMeta& meta);
// Decodes the first JSON value of `text` (what follows it is ignored).
Result<LockMeta> decodeLockMeta(std::string_view text);

// RFC 3339 with up to nine fractional digits and the local zone's offset.
std::string FormatLockTime(WallTime t);

}  // namespace quelt::pellory
