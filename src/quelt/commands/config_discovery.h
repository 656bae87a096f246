// Where config.json is looked for when --config is not given: the user's home folder first,
// then the system-wide default paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelt::commands {

// Searched in this order after the home folder.
inline std::vector<std::string> DefaultConfigPaths = {"/etc/quelt/config.json",
                                                      "/data/config.json"};

// The current user's home folder: $HOME, else the account database; none when neither knows.
std::optional<std::filesystem::path> homeFolder();

// <home>/.quelt/config.json with the native separator.
std::filesystem::path homeConfigPath(const std::filesystem::path& home);

// The first of the home-folder path (when there is a home) and `defaults` that exists and is not
// a folder; empty when there is none.
std::string findConfigPath(const std::optional<std::filesystem::path>& home,
                           const std::vector<std::string>& defaults);

// Why the search found nothing: the paths it looked at, in its order, and the commands that make
// a configuration.
std::string noConfigFoundText(const std::optional<std::filesystem::path>& home,
                              const std::vector<std::string>& defaults);

}  // namespace quelt::commands
