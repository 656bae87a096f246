// Where a set-up writes: the path menu, the folder check, the backup and the first save.
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/console/console.h"
#include "platform/format.h"
#include "quelt/commands/config_discovery.h"
#include "quelt/commands/configure.h"
#include "quelt/commands/configure_input.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/json_files.h"
#include "quelt/commands/setup_file.h"
#include "quelt/commands/start_options.h"
#include "quelt/commands/version.h"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;
using platform::Sprintf;

// Makes sure the folder of the configuration file exists. A bare "config.json" has an empty
// parent, which stands for the current folder and needs no check; for "/etc/quelt/config.json" the
// folder "/etc/quelt" is checked and created if needed.
Result<void> checkDirToConfig(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty() || dir == ".") return platform::ok();
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!fs::exists(st)) {
    fs::create_directories(dir, ec);
    if (ec) return Error(Sprintf("mkdir %s: %s", dir.string(), ec.message()), ec);
    // Only the last folder gets this mode, not the parents created along with it. The error code
    // is not looked at afterwards, so a refused change does not stop the set-up.
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
    return platform::ok();
  }
  if (!fs::is_directory(st)) return Error("path is a file not a directory");
  return platform::ok();
}

// The old file is copied, not moved: the path keeps a whole configuration until the new one
// replaces it.
Result<void> backupExistingConfig(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing file counts as existing; reading
  // it then fails, and the set-up stops before the link is replaced.
  if (!fs::exists(fs::symlink_status(path, ec))) return platform::ok();
  fs::path backup = path;
  // Appends to the file name without a separator: config.json becomes config.json.backup.
  backup += ".backup";
  auto data = readWholeFile(path);
  if (!data) return data.error();
  // The configuration holds the account and server keys, hence a mode that only the owner can
  // read.
  return platform::WriteFileAtomic(backup, *data, 0600);
}

void backupOrFail(const fs::path& path) {
  if (!backupExistingConfig(path)) {
    fs::path backup = path;
    backup += ".backup";
    failSetup(Sprintf("Error: could not backup existing configuration '%s' to '%s'\n",
                      path.string(), backup.string()));
  }
}

void dirOrFail(const fs::path& path) {
  if (auto r = checkDirToConfig(path); !r)
    failSetup(Sprintf("Error: internal error - %s\n", r.error()));
}

// Offers the home-folder path as the only entry. Without a home folder the list is empty, no
// number fits, and the set-up ends with the failure below.
std::string chooseConfigPath() {
  std::vector<std::string> candidates;
  if (auto home = homeFolder()) candidates.push_back(homeConfigPath(*home).string());
  std::cout << "Choose a path to the configuration file:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i)
    std::cout << Sprintf("[%d] %s\n", i + 1, candidates[i]);
  std::cout << "\nInput selection [#]: " << std::flush;
  std::optional<int> choice;
  for (int tries = 0; tries < maxInputTries; ++tries) {
    auto line = platform::console::ReadLine();
    if (!line) failSetup("Error: could not read input\n");
    choice = parseSelection(*line);
    if (choice && *choice >= 1 && *choice <= static_cast<int>(candidates.size())) break;
    std::cout << "\nInput selection [#]: " << std::flush;
  }
  // After five unsuitable answers `choice` still holds the last one, for example 9, so the range
  // is checked again before it is used as an index.
  if (!choice || *choice < 1 || *choice > static_cast<int>(candidates.size()))
    failSetup("Error: internal error\n");
  return candidates[static_cast<std::size_t>(*choice - 1)];
}

}  // namespace

// Returns with the first version of the new file saved. beginSetup is called before the backup,
// the folder or the file is written.
Configuration& setupConfigFile() {
  Configuration& config = configuration();
  {
    // A set-up writes a new record; whatever the pre-run loaded is replaced.
    std::lock_guard lock(configurationMutex());
    config = Configuration();
  }
  fs::path path;
  // The two branches run the backup and the folder check in opposite order. Both orders work,
  // because the backup does nothing when the path does not exist.
  if (!configPath.empty()) {
    path = configPath;
    beginSetup(path);
    backupOrFail(path);
    dirOrFail(path);
  } else {
    path = chooseConfigPath();
    beginSetup(path);
    dirOrFail(path);
    backupOrFail(path);
  }
  // The chosen path goes back into the shared flag variable, so a menu choice looks the same as
  // --config from here on.
  configPath = path.string();
  // Held until the function returns, so the fields and the save form one step for other users of
  // the record.
  std::lock_guard lock(configurationMutex());
  config.ConfigPath = configPath;
  fs::path dir = path.parent_path();
  config.DirPath = dir.empty() ? std::string(".") : dir.string();
  config.Version = Version;
  config.DoH = useDoH;
  if (auto r = config.Save(); !r)
    failSetup(Sprintf("Error: could not save configuration to selected path '%s' - %s\n",
                      path.string(), r.error()));
  return config;
}

// The caller must hold the configuration mutex. The optional record is created only when there is
// a value to store, so default options leave it unset.
void setupReconnect(Configuration& config, std::ostream& out) {
  if (reconnectAttempts != defaultReconnectAttempts) {
    if (!config.Reconnection) config.Reconnection.emplace();
    config.Reconnection->Attempts = reconnectAttempts;
  }
  if (reconnectInterval != defaultReconnectInterval) {
    if (reconnectInterval < 0) {
      out << Sprintf(
          "Warning: invalid value for reconnect timeout interval, must be > 0, using default "
          "timeout %ds\n\n",
          defaultReconnectInterval);
    } else {
      if (!config.Reconnection) config.Reconnection.emplace();
      config.Reconnection->Interval = reconnectInterval;
    }
  }
  out << std::flush;
}

}  // namespace quelt::commands
