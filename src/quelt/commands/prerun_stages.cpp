/*
 * Carries out the pre-run steps that can replace or end the command: first-time set-up, hand-over
 * to a stored client, policy loading and the service connection. They work on the process-wide
 * configuration and publish their results in globals such as `policyPath` and `policies`. Some
 * problems end the process, while others only warn or note a failure and let the command go on.
 */
#include "quelt/commands/prerun_stages.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "ferrovane/client.h"
#include "platform/format.h"
#include "platform/net/address.h"
#include "platform/process/child.h"
#include "platform/process/exit.h"
#include "platform/trusted_path.h"
#include "quelt/commands/await.h"
#include "quelt/commands/configure.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/service.h"
#include "quelt/commands/version.h"
#include "quelt/configuration.h"
#include "quelt/modules/policy/policy.h"
#include "quelt/modules/release/version.h"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;
using platform::Sprintf;

// True for `update` and its direct subcommands. These stay with the running client, so a stored
// client cannot take over the commands that manage it.
bool isUpdateCommand(const Command& cmd) {
  return cmd.Name() == "update" || (cmd.Parent() && cmd.Parent()->Name() == "update");
}

// Forgets the stored client and saves that at once, so the next command does not meet the same
// entry. The caller then goes on with the running client.
void dropUpdate(const std::string& message) {
  auto& cfg = configuration();
  cfg.Update.reset();
  if (auto r = cfg.Save(); !r) fail(Sprintf("Error: %s\n", r.error()));
  std::cout << message << std::flush;
}

// The stored client was not run: the host-installed one goes on, but the command cannot end well.
void hostClientInstead(const Error& why) {
  std::cout << Sprintf("Error: %s\n", why) << ">> Executing host-installed client <<\n\n"
            << std::flush;
  platform::process::NoteFailure();
}

// Runs the stored client in the foreground; only returns when it could not be started.
void runStoredClient(const std::string& program) {
  const auto& argv = ProgramArgs();
  // The flag goes first: after the user's words a "--" among them would make it a plain word,
  // and the stored client would hand over again.
  std::vector<std::string> args{"--is-updated"};
  // Skips argv[0], the program name: {"quelt", "http", "--", "x"} becomes {"--is-updated", "http",
  // "--", "x"}.
  if (!argv.empty()) args.insert(args.end(), argv.begin() + 1, argv.end());
  std::cout << std::flush;
  auto child = platform::process::RunForeground(program, args);
  if (!child) return hostClientInstead(child.error());
  if (child->Success()) platform::process::Exit(0);
  std::cout << Sprintf("Error: %s\n", child->Text());
  // The child's own status is passed on; one that did not exit by itself, such as one ended by a
  // signal, has none and gives -1.
  platform::process::Exit(child->exited ? child->status : -1);
}

}  // namespace

void setupOnDemand(Command& cmd, const std::vector<std::string>& args) {
  // Without the pre-hook nothing is set up here, and the missing file is reported by decodeConfig.
  if (!autoConf) return;
  std::cout << "No configuration file found... running configure steps.\n" << std::flush;
  configureClient(cmd, args);
}

void handOverUpdate(Command& cmd) {
  const auto& cfg = configuration();
  if (isUpdateCommand(cmd) || isUpdated || !cfg.Update || !cfg.Update->Enable) return;
  // A copy, because dropUpdate resets the optional that `cfg.Update` refers to.
  const ClientUpdate update = *cfg.Update;
  std::error_code ec;
  (void)fs::status(update.Path, ec);
  if (update.Path.empty() || ec) {
    dropUpdate("Warning: updated client release info in configuration is invalid, clearing...\n");
    return;
  }
  // With 1.4.0 running, a stored 1.5.0 is started, while a stored 1.3.0 falls through and its
  // entry is dropped.
  if (release::IsLatestNewer(Version, update.Version)) {
    // Whoever else can change the file or a folder above it could run their program as us.
    if (auto trusted = platform::CheckOnlyOwnerCanChange(update.Path); !trusted)
      return hostClientInstead(
          Error::context("refusing to run the stored client", trusted.error()));
    runStoredClient(update.Path);
    return;
  }
  dropUpdate(
      "Info: version of this client is newer than update in the configuration file, "
      "removing...\n");
}

// Without a policy file `policies` is left alone, and enforcePolicies checks nothing while it is
// null. A file that exists but does not load ends the process, so rules are not made with its
// policy ignored.
void loadPolicy() {
  policyPath = configuration().DirPath + "/" + std::string(policy::FileName);
  std::error_code ec;
  auto st = fs::status(policyPath, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    std::cout << Sprintf("Warning: %s expected to be a file\n", policyPath) << std::flush;
    return;
  }
  auto loaded = policy::Load(policyPath);
  if (!loaded) {
    std::cout << Sprintf("Using path '%s' for policy:\n\n", policyPath);
    fail(Sprintf("Error: %s\n", loaded.error()));
  }
  policy::defaultPolicy() = std::move(*loaded);
  // Set last, so a non-null pointer means a completely loaded policy.
  policies = &policy::defaultPolicy();
}

void connectService() {
  if (hostPort.empty()) fail("Error: invalid host:port for the ferrovane service");
  auto split = platform::net::SplitHostPort(hostPort);
  if (!split) fail(Sprintf("Error: %s\n", split.error()));
  std::uint16_t port = 0;
  try {
    std::size_t used = 0;
    unsigned long n = std::stoul(split->second, &used, 10);
    // `used` catches trailing text: "443x" converts to 443 with 3 of 4 characters used. The throw
    // joins the exceptions stoul raises for no digits or overflow, so one handler reports them
    // all.
    if (used != split->second.size() || n > 65535) throw std::out_of_range("port");
    port = static_cast<std::uint16_t>(n);
  } catch (const std::exception&) {
    fail(Sprintf("Error: invalid port %q\n", split->second));
  }
  if (auto r = ferrovane::Init("", split->first, port, configuration().DoH); !r)
    fail(r.error().text() + "\n");
  // An unreachable service does not stop the command: the failure is noted and the handler still
  // runs. A failed Init above does end the process.
  if (auto ping = Await(ferrovane::Ping()); !ping) {
    std::cout << "Error: can't connect to ferrovane service\n" << std::flush;
    platform::process::NoteFailure();
  }
}

}  // namespace quelt::commands
