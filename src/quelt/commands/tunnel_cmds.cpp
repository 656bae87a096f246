// `tunnel` (the rule groups hang under it), `start` and `edit`.
#include "quelt/commands/edit_cmd.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/profile.h"
#include "quelt/commands/start_cmd.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

// Fills three of the shared command pointers. TunnelCmd gets its rule groups from other builders
// later, while the flags of start and edit are complete here.
void InitTunnelCmds() {
  TunnelCmd = NewCommand("tunnel", "Edit persistent HTTP/TCP traffic rules");
  TunnelCmd->SetRun(printUsage);

  StartCmd = NewCommand("start", "Starts tunnel and routes traffic to local servers");
  auto& s = *StartCmd;
  BoolVar(s, profile, "profile", false, "enable cpu & memory profiling");
  StringVar(s, listenPorts, "listen", "",
            "local listening ports [http:https] (e.g. 80:443, 80:, :443)");
  BoolVar(s, reconnect, "reconnect", true,
          "reconnect to server on connection loss (overrides all other options)");
  // Attempts are counted over the run and not per outage. At the defaults, 20 waits of 30 seconds
  // add up to ten minutes.
  IntVar(s, reconnectAttempts, "reconnect-attempts", 20,
         "max attempts to reconnects (<0 implies attempt forever)");
  IntVar(s, reconnectInterval, "reconnect-wait", 30,
         "seconds to wait before re-connecting to server");
  IntVar(s, keepaliveInterval, "keepalive", 45,
         "seconds (min=15) to wait between checking & extending client session");
  IntVar(s, traceLevel, "trace", 2, "trace/debug logging level");
  BoolVar(s, staging, "staging", false,
          "use staging environment for certificate generation with lets encrypt");
  // The hook comes before the run handler, so a relaunch for profiling happens before any tunnel
  // work has begun.
  s.SetPreRun([](Command&) { relaunchForHeapProfile(); });
  // The condition is passed uncalled, so it is decided when the command runs and the flags are
  // known, not while the tree is built.
  s.SetRun(initCommandsConnectingIf(startTun, startNeedsService));

  EditCmd = NewCommand("edit", "Update tunnel properties");
  // `unmanaged configure` binds tunnelName too, with the same empty default.
  StringVar(*EditCmd, tunnelName, "name", "", "name for the tunnel");
  StringVar(*EditCmd, editHostname, "hostname", "",
            "hostname for tunnel (note: only for unmanaged servers)");
  EditCmd->SetRun(initCommands(editTun, true));
}

}  // namespace quelt::commands
