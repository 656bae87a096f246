// Replaces a file as a whole: the data goes to a temporary file in the same folder, is synced and
// renamed over the target, so a reader sees the old file or the new one and a failed write
// (full disk, unwritable folder) leaves the old file byte-for-byte as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform {

// Writes `data` to `path` atomically with the given permission bits (owner-only by default); a
// file that is replaced keeps its owner and group. A symbolic link at `path` is kept and its
// target replaced; a link that loops or whose target is missing is an error.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode = 0600);

}  // namespace quelt::platform
