// Replaces a file as a whole: the data goes to a temporary file in the same folder, is synced and
// renamed over the target, so a reader sees the old file or the new one and a failed write
// (full disk, unwritable folder) leaves the old file byte-for-byte as it was.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform {

// Writes `data` to `path` atomically with the given permission bits (owner-only by default). A
// file that is replaced keeps its owner and group when that owner owns its folder too (root
// saving a user's own configuration); anywhere else it becomes ours, so no secret is handed to a
// user who planted the file. A symbolic link at `path` is refused (never written through, never
// replaced).
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode = 0600);

struct FileContent {
  std::filesystem::path path;
  std::string_view data;
  unsigned mode = 0600;
};

// Replaces several files together, each as WriteFileAtomic does: all of them are written and
// synced before the first is replaced, so a failed write leaves every old file as it was. Should
// a rename fail midway, the files already replaced get their old contents back. On failure
// `failed` (when given) is the index of the file that could not be written.
Result<void> WriteFilesAtomic(std::span<const FileContent> files, std::size_t* failed = nullptr);

// Removes the temporary files that writes of `path` left behind when they were killed. Only for
// callers that hold a lock which keeps every other writer of `path` out.
void RemoveStaleTemporaries(const std::filesystem::path& path);

}  // namespace quelt::platform
