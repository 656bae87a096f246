// `update` and its sub-commands: client releases in the update store, and whether the pre-run
// hands over to the stored one.
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/await.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"
#include "quelt/commands/version.h"
#include "quelt/configuration.h"
#include "quelt/modules/release/update.h"
#include "quelt/tun_service.h"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;
using platform::Sprintf;

// Printed by a return, not by fail: having no stored release is no error and leaves the exit
// status alone.
constexpr const char* nothingToDo = "No update client binaries found, nothing to do...\n";

// Flushes before Exit, so the text is out however the process ends. It does not return, so callers
// can use a result right after checking it.
[[noreturn]] void fail(const std::string& text) {
  std::cout << text << std::flush;
  platform::process::Exit(1);
}

// Under the configuration lock: a failed save ends the process with its text.
void saveOrFail(const Configuration& config) {
  if (auto r = config.Save(); !r) fail(Sprintf("Error: %s\n", r.error()));
}

// Takes the lock twice, around the read and around the write, but not while the release is
// fetched, so other users of the record are not held up by the wait.
void updateToLatest(Command&, const std::vector<std::string>&) {
  bool unmanaged = false;
  {
    std::lock_guard lock(configurationMutex());
    unmanaged = configuration().Unmanaged;
  }
  auto update = Await(release::Update(updateForce, updateEnable, Version));
  // An unmanaged release list came through a session opened for it alone.
  if (unmanaged) Await(CloseTunService());
  // Looked at only after the session is closed: fail ends the process and would skip the close.
  if (!update) fail(Sprintf("Error: %s\n", update.error()));
  {
    std::lock_guard lock(configurationMutex());
    Configuration& config = configuration();
    // The earlier entry is replaced whole, its Enable setting included.
    config.Update = *update;
    saveOrFail(config);
  }
  std::cout << Sprintf("\nClient binary %v stored in %s\n", update->Version, update->Path)
            << std::flush;
}

// Changes only the flag in the configuration. The stored binary stays on disk, so disabling and
// enabling again needs no new fetch.
void setUpdateUse(bool enable) {
  std::lock_guard lock(configurationMutex());
  Configuration& config = configuration();
  if (!config.Update) {
    std::cout << nothingToDo << std::flush;
    return;
  }
  config.Update->Enable = enable;
  saveOrFail(config);
  std::cout << (enable ? "\nEnabled updated binary\n" : "\nDisabled updated binary\n")
            << std::flush;
}

void enableUpdate(Command&, const std::vector<std::string>&) {
  setUpdateUse(true);
}

void disableUpdate(Command&, const std::vector<std::string>&) {
  setUpdateUse(false);
}

// Deletes the files before the entry: when the deletion fails, the process ends with the entry
// still in the configuration. The folder goes even if no entry exists, which clears leftovers
// before the "nothing to do" text.
void removeUpdate(Command&, const std::vector<std::string>&) {
  std::lock_guard lock(configurationMutex());
  Configuration& config = configuration();
  std::error_code ec;
  const fs::path store = fs::path(config.DirPath) / "updates";
  // A missing folder counts as zero files removed and sets no error, so running `rm` twice does
  // not fail here.
  fs::remove_all(store, ec);
  if (ec) fail(Sprintf("Error: remove %s: %s\n", store.string(), ec.message()));
  if (!config.Update) {
    std::cout << nothingToDo << std::flush;
    return;
  }
  config.Update.reset();
  saveOrFail(config);
  std::cout << "\nClient update settings removed\n" << std::flush;
}

}  // namespace

// UpdateCmd has to be created first, since the flags and sub-commands are attached to it.
void InitUpdateCmds() {
  UpdateCmd = NewCommand("update", "Check and manage software updates to the client program");
  BoolVar(*UpdateCmd, updateForce, "force", false,
          "ignore versions and save latest as a newer release");
  // This flag goes to release::Update along with a new fetch; the `enable` sub-command below
  // changes the entry that is already stored.
  BoolVar(*UpdateCmd, updateEnable, "enable", false, "use the updated executable");
  UpdateCmd->SetRun(initCommands(updateToLatest, true));

  auto enable =
      NewCommand("enable", "Use the latest version of client listed in the configuration file");
  enable->SetRun(initCommands(enableUpdate, false));
  UpdateCmd->AddCommand(enable);

  auto disable =
      NewCommand("disable", "Use the installed version of the client (local updates intact)");
  disable->SetRun(initCommands(disableUpdate, false));
  UpdateCmd->AddCommand(disable);

  auto rm = NewCommand(
      "rm", "Remove local copies of updated executables from disk and configuration file");
  rm->SetRun(initCommands(removeUpdate, false));
  UpdateCmd->AddCommand(rm);
}

}  // namespace quelt::commands
