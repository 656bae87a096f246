// Whether a file or folder can be changed by someone other than the running user or root: what
// such a user could swap must never be run, nor written into, by us.
#pragma once

#include <filesystem>

#include "platform/error.h"

namespace quelt::platform {

// The path itself (never followed when it is a link) and every folder above it: each owned by
// the running user or root and writable by nobody else (a sticky folder such as /tmp counts as
// safe for the entries of their own owners). The error names the first path that fails.
Result<void> CheckOnlyOwnerCanChange(const std::filesystem::path& path);

// Makes folder `path` with `mode`; one that exists already is used only when it is a real
// folder (not a link) of the running user, and then gets `mode`.
Result<void> MakeOwnFolder(const std::filesystem::path& path, unsigned mode);

// Makes folder `path` with `mode` unless a real folder (not a link) is there already.
Result<void> MakeFolderNoLink(const std::filesystem::path& path, unsigned mode);

}  // namespace quelt::platform
