// `unmanaged`: tunnels of a self-hosted Talvik server.
#include "quelt/commands/configure.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

// Hangs two subcommands under UnmanagedCmd and leaves that command itself for the entry to attach.
void InitUnmanagedCmds() {
  UnmanagedCmd = NewCommand("unmanaged", "Unmanaged (self-hosted) client configuration");
  // Runs the `unmanaged configure` handler with every flag at its default, which is the usage.
  UnmanagedCmd->SetRun(configureUnmanaged);

  // The handler cannot do without --hostname. Credentials come from --registration or, failing
  // that, from --key; when both are given, the token is used and the key ignored.
  auto configure = NewCommand("configure", "Setup tunnel with unmanaged server");
  auto& c = *configure;
  StringVar(c, unmanagedKey, "key", "", "use pre-generated authentication key for tunnel");
  StringVar(c, unmanagedHostname, "hostname", "",
            "hostname (e.g. example.com) for the Talvik server");
  StringVar(c, registrationToken, "registration", "",
            "use registration token to generate authentication key for new tunnel");
  StringVar(c, registrationID, "id", "",
            "ID that can 'group' generated tunnel keys under (name, device, HW address, ...)");
  // Sent to the server as part of a registration, like the ID and the name, so it has no effect
  // when a key is used.
  StringVar(c, tunnelHostname, "tunnel-hostname", "",
            "fully-qualified domain (note: DNS needs to be setup to resolve and be useful)");
  StringVar(c, tunnelName, "name", "", "name for the tunnel");
  BoolVar(c, useDoH, "doh", false, "use DNS-over-HTTP for domain resolution");
  // `start` binds the same two reconnect variables with the same defaults, 20 and 30; keep both
  // places in step.
  IntVar(c, reconnectAttempts, "reconnect-attempts", 20,
         "max attempts to reconnects (<0, e.g. -1, implies attempt forever)");
  IntVar(c, reconnectInterval, "reconnect-wait", 30,
         "seconds to wait before re-connecting to server");
  // Set without initCommands, as the handler prepares the configuration file itself.
  c.SetRun(configureUnmanaged);
  UnmanagedCmd->AddCommand(configure);

  auto shutdown = NewCommand("shutdown", "Shutdown the tunnel and remove client configuration");
  shutdown->SetRun(initCommands(shutdownTunUnmanaged, false));
  UnmanagedCmd->AddCommand(shutdown);
}

}  // namespace quelt::commands
