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
// The same test with one more trusted owner: a file that runs as its owner may be theirs.
Result<void> CheckOnlyOwnerCanChange(const std::filesystem::path& path, unsigned alsoTrusted);

// The same test for a folder that we write files into, whose own owner is trusted as well: the
// files are theirs (root running over a user's configuration). Links on the way are followed, so
// the folder is judged as the one they lead to.
Result<void> CheckFolderOnlyItsOwnerCanChange(const std::filesystem::path& folder);

// A file that root has just made in `folder` goes to the folder's owner and group, as if they
// had made it, so that root's run over a user's own folder leaves files the user can still use.
// Nothing changes for any other running user.
Result<void> GiveToFolderOwner(int fd, const std::filesystem::path& folder);

// Opens `path` with `flags`, creating it with `mode` when missing, never through a link at the
// path; a file made here is given to its folder's owner as GiveToFolderOwner says.
Result<int> OpenOrCreateNoLink(const std::filesystem::path& path, int flags, unsigned mode);

// Makes folder `path` with `mode`; one that exists already is used only when it is a real
// folder (not a link) of the running user, and then gets `mode`.
Result<void> MakeOwnFolder(const std::filesystem::path& path, unsigned mode);

// Makes folder `path` with `mode` unless a real folder (not a link) is there already.
Result<void> MakeFolderNoLink(const std::filesystem::path& path, unsigned mode);

}  // namespace quelt::platform
