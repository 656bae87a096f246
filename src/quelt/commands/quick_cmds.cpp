// The quick tunnels `inspect [port]`, `http [port]` and `tcp [port]`.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

// The first five flags of `http`, which `inspect` shares with the same values and texts.
void siteFlags(Command& c) {
  StringVar(c, webroot, "webroot", "", "serve static files from local directory");
  StringVar(c, destination, "destination", "",
            "host or address to forward requests (default \"127.0.0.1\")");
  StringVar(c, execCmd, "exec", "", "child process w/arguments to run in background");
  BoolVar(c, redirect, "redirect", true, "redirect HTTP requests to HTTPS");
  StringVar(c, hostHeader, "host-header", "",
            "rewrite the host field in the HTTP header to a new value");
}

void traceFlag(Command& c) {
  IntVar(c, traceLevel, "trace", 2, "trace/debug logging level");
}

}  // namespace

void InitInspectCmds() {
  InspectCmd = NewCommand("inspect [port]", "Inspect HTTP traffic service (non-persistent)");
  siteFlags(*InspectCmd);
  InspectCmd->SetPreRun(autoConfHook);
  InspectCmd->SetRun(initCommands(printUsage, true));
}

void InitSimpleCmds() {
  HttpCmd = NewCommand("http [port]", "HTTP traffic service (non-persistent)");
  auto& h = *HttpCmd;
  siteFlags(h);
  traceFlag(h);
  StringVar(h, upstreamURL, "upstream-url", "",
            "upstream URL for destination (https://127.0.0.1:8443)");
  StringVar(h, defaultDoc, "default-doc", "",
            "path to document that is loaded on 404 (static-sites only, e.g. /default.html)");
  h.SetPreRun(autoConfHook);
  h.SetRun(initCommands(printUsage, true));

  TcpCmd = NewCommand("tcp [port]", "TCP traffic relay (non-persistent)");
  auto& t = *TcpCmd;
  StringVar(t, destination, "destination", "",
            "host or address to forward requests (default \"127.0.0.1\")");
  StringVar(t, execCmd, "exec", "", "child process w/arguments to run in background");
  traceFlag(t);
  t.SetPreRun(autoConfHook);
  t.SetRun(initCommands(printUsage, true));
}

}  // namespace quelt::commands
