// `shutdown`: retire a managed tunnel on the service once the user confirms, and its
// configuration file by renaming it to its shut-down copy.
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include "ferrovane/client.h"
#include "platform/ascii.h"
#include "platform/console/console.h"
#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/await.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"
#include "quelt/configuration.h"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;
using platform::Sprintf;

constexpr int maxConfirmAnswers = 6;

// Does not return, so callers go on without a return after it. The text must bring its own line
// break.
[[noreturn]] void fail(const std::string& text) {
  std::cout << text << std::flush;
  platform::process::Exit(1);
}

// True for "y"; false for "n" or after six answers that are neither.
bool confirmShutdown() {
  for (int answers = 0; answers < maxConfirmAnswers; ++answers) {
    std::cout << "Shutdown tunnel? [y/n]: " << std::flush;
    auto line = platform::console::ReadLine();
    // Unreadable input ends the process with status 1, whereas a refusal is a normal return.
    if (!line) fail("Error: could not read input\n");
    // Case and surrounding blanks do not matter: " Y " counts as "y", but "yes" is asked again.
    const std::string answer = platform::AsciiLower(platform::TrimSpace(*line));
    if (answer == "y") return true;
    if (answer == "n") break;
  }
  std::cout << "\nAborting operation\n" << std::flush;
  return false;
}

// The copy is owner-only before it gets its name, and the rename replaces an older copy whole.
Result<void> retireConfig(const fs::path& path) {
  // += appends to the file name without a separator, so "client.json" becomes
  // "client.json.shutdown" in the same directory.
  fs::path copy = path;
  copy += ".shutdown";
  std::error_code ec;
  fs::permissions(path, fs::perms(0600), fs::perm_options::replace, ec);
  if (ec) return Error(Sprintf("chmod %s: %s", path.string(), ec.message()), ec);
  fs::rename(path, copy, ec);
  if (ec) return Error(Sprintf("rename %s %s: %s", path.string(), copy.string(), ec.message()), ec);
  return platform::ok();
}

// Copies the key and path under the lock and drops it before the prompt, so waiting for the user
// blocks no other reader of the configuration.
void shutdownTun(Command&, const std::vector<std::string>&) {
  std::string key;
  std::string path;
  {
    std::lock_guard lock(configurationMutex());
    if (configuration().Unmanaged)
      fail("Error: this feature is *not* available for unmanaged clients\n");
    key = configuration().Key;
    path = configuration().ConfigPath;
  }
  if (!confirmShutdown()) return;
  // Log-in and shutdown on the service both come before the file is touched: if either fails, the
  // configuration keeps its name and the command can be run again.
  if (auto auth = Await(ferrovane::Auth(key)); !auth) fail("Error: could not authenticate\n");
  if (auto r = Await(ferrovane::ShutdownTunnel(ferrovane::ShutdownTunRequest{shutdownRemove})); !r)
    fail(Sprintf("Error: %s\n", r.error()));
  // The tunnel is already shut down on the service here, so a failed chmod or rename is reported
  // but does not end the process with status 1.
  if (auto r = retireConfig(path); !r) {
    std::cout << Sprintf("Tunnel has been shutdown with errors '%s'\n", r.error()) << std::flush;
    return;
  }
  std::cout << (shutdownRemove ? "Tunnel has been shutdown and deleted\n"
                               : "Tunnel has been shutdown\n")
            << std::flush;
}

}  // namespace

void InitShutdownCmds() {
  ShutdownCmd = NewCommand("shutdown", "Shutdown the tunnel and remove client configuration");
  // Without --rm the value is false and the request still goes out; the flag only changes what it
  // asks for and the closing message.
  BoolVar(*ShutdownCmd, shutdownRemove, "rm", false, "delete tunnel and related data");
  ShutdownCmd->SetPreRun(autoConfHook);
  ShutdownCmd->SetRun(initCommands(shutdownTun, true));
}

}  // namespace quelt::commands
