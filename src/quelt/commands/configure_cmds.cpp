// `configure`: account and tunnel set-up against the service.
#include "quelt/commands/configure.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

// Binds the flags to shared variables that configureClient and its helpers read later, so it has
// to run before the command line is parsed.
void InitConfigureCmds() {
  ConfigureCmd = NewCommand("configure", "Setup account, tunnel, network, and keys");
  auto& c = *ConfigureCmd;
  BoolVar(c, useLogin, "login", true, "email login to authenticate");
  BoolVar(c, useURL, "url", false, "use auth URL to authenticate");
  // Passed to ListServer when the region menu or the account file's region is resolved.
  BoolVar(c, debug, "debug", false, "connect to servers running beta releases");
  BoolVar(c, useDoH, "doh", false, "use and set DNS-over-HTTP as default for domain resolution");
  IntVar(c, reconnectAttempts, "reconnect-attempts", 20,
         "max attempts to reconnects (<0, e.g. -1, implies attempt forever)");
  // The empty default matters: configureClient takes any other value as a request for the
  // account-file log-in.
  c.AddPersistentString("json", jsonPath, "", "path to JSON file with creds and region");
  c.SetRun(configureClient);
}

}  // namespace quelt::commands
