// The configuration file of a set-up in progress: what was at the path and at its backup before
// the set-up began, so a set-up that fails puts both back as they were.
#pragma once

#include <filesystem>
#include <string>

namespace quelt::commands {

// Remembers the files at `path` and its backup before the set-up writes them.
void beginSetup(const std::filesystem::path& path);
// Puts back what beginSetup found (removing files that were not there); nothing without one.
// The configuration file is put back under the edit lock as a save of the starting record, so
// what another command wrote to it meanwhile stays.
void restoreSetup();
// The set-up succeeded: its files stay.
void commitSetup();

// Prints `text` (it carries its own line breaks), restores the files and exits with status 1.
[[noreturn]] void failSetup(const std::string& text);

}  // namespace quelt::commands
