/*
 * Wraps command handlers so that the configuration is found, decoded and brought up to date before
 * they run. The steps share the process-wide configuration and the global `configPath`, and their
 * order matters: later steps use the paths and values set by earlier ones. A failing step usually
 * ends the process through `fail`, so a handler can rely on a decoded configuration.
 */
#include "quelt/commands/prerun.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/config_discovery.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/json_files.h"
#include "quelt/commands/prerun_stages.h"
#include "quelt/commands/version.h"
#include "quelt/configuration.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;
namespace fs = std::filesystem;

// Step 1.
void printUpdatedBanner() {
  const auto& args = ProgramArgs();
  std::string exe = args.empty() ? std::string() : args.front();
  std::error_code ec;
  // Relative names become absolute and lose their dot parts: "./bin/../quelt" started in /opt
  // prints as "/opt/quelt". If that fails, the name is shown as it was given.
  if (auto abs = fs::absolute(exe, ec); !ec && !exe.empty()) exe = abs.lexically_normal().string();
  std::cout << Sprintf(">> Executing fork w/update: %s <<\n\n", exe);
}

// Step 2: the path of config.json, creating the file that --config names when it is missing.
std::string discoverConfig() {
  if (configPath.empty()) return findConfigPath(homeFolder(), DefaultConfigPaths);
  std::error_code ec;
  (void)fs::status(configPath, ec);
  if (ec) {
    configuration().Version = Version;
    if (auto r = EncodeFile(configPath, configuration()); !r)
      fail(Sprintf("Error: attempted to create empty configuration file '%s' but failed - %s\n",
                   configPath, r.error()));
  }
  return configPath;
}

// Step 4.
void decodeConfig(const std::string& path) {
  if (auto r = DecodeFile(path, configuration()); !r) {
    std::cout << Sprintf("Using path '%s' for configuration:\n\n", path);
    // An empty path means the search found nothing: say where it looked, not "open : ...".
    fail(Sprintf("Error: %s\n", path.empty() ? noConfigFoundText(homeFolder(), DefaultConfigPaths)
                                             : r.error().text()));
  }
  configuration().MarkStored();
}

// Step 5.
void setPaths(const std::string& path) {
  auto& cfg = configuration();
  cfg.ConfigPath = path;
  auto dir = fs::path(path).parent_path();
  // A bare file name has no parent, so "config.json" gives "." and not an empty folder. loadPolicy
  // appends "/" and a file name to DirPath, and an empty one would point at the root.
  cfg.DirPath = dir.empty() ? std::string(".") : dir.string();
}

// Step 7.
void stampVersion() {
  auto& cfg = configuration();
  if (isUpdated) {
    // The stored client marks itself in memory and leaves before the version is written, so the
    // file keeps the version of the host-installed client.
    cfg.IsUpdated = true;
    return;
  }
  if (cfg.Version == Version) return;
  cfg.Version = Version;
  if (auto r = cfg.Save(); !r) fail(Sprintf("Error: %s\n", r.error()));
}

}  // namespace

Handler initCommands(Handler f, bool connect) {
  return initCommandsConnectingIf(std::move(f), [connect] { return connect; });
}

// Nothing runs at registration; the returned handler goes through the steps on each call.
// `connect` is asked last, and only for a managed configuration, so it may look at decoded
// settings.
Handler initCommandsConnectingIf(Handler f, std::function<bool()> connect) {
  return [f = std::move(f), connect = std::move(connect)](Command& cmd,
                                                          const std::vector<std::string>& args) {
    if (isUpdated) printUpdatedBanner();
    configPath = discoverConfig();
    // This may return with the path still empty; decodeConfig then fails with the list of places
    // searched.
    if (configPath.empty()) setupOnDemand(cmd, args);
    decodeConfig(configPath);
    setPaths(configPath);
    handOverUpdate(cmd);
    stampVersion();
    loadPolicy();
    if (!configuration().Unmanaged && connect()) connectService();
    f(cmd, args);
  };
}

// Only sets flags, so it has to run before the wrapped handler, where setupOnDemand reads
// `autoConf`.
void autoConfHook(Command&) {
  autoConf = true;
  useLogin = true;
}

void fail(const std::string& text) {
  std::cout << text;
  platform::process::Exit(1);
}

}  // namespace quelt::commands
