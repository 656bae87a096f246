// The quick tunnels `inspect [port]`, `http [port]` and `tcp [port]`: one rule in place of the
// configured ones, for as long as the command runs, served by the connection loop of `start`.
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/http/url.h"
#include "platform/process/child.h"
#include "platform/process/exit.h"
#include "quelt/commands/engine.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/policy_check.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/server_addresses.h"
#include "quelt/commands/signal_task.h"
#include "quelt/commands/start_tunnel.h"
#include "quelt/commands/tcp_ports.h"
#include "quelt/commands/tree.h"
#include "quelt/configuration.h"
#include "quelt/modules/inspector/inspector.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::commands {
namespace {

namespace asio = boost::asio;
using platform::Sprintf;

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

// Ends the command with status 1 after giving its reason. printLine adds a line break of its own,
// so a text that already ends in one leaves an empty line below it. Once the run is stopping the
// text is dropped, yet the exit still happens.
[[noreturn]] void fail(const std::string& line) {
  printLine(line);
  platform::process::Exit(1);
}

// A port argument that is not a number leaves the port unset.
int portArgument(const std::string& text) {
  int port = 0;
  // Parsing stops at the first character that is no digit, so the end check is what refuses "80x";
  // "8080" gives 8080, and an empty text or a number too large for int gives 0. A leading minus is
  // accepted, which is why requirePortOrWebroot tests for less than 1 and not for 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() ? port : 0;
}

void openTraceLog() {
  std::string path;
  {
    // The path is copied under the lock so that opening the log happens outside it.
    std::lock_guard lock(configurationMutex());
    path = configuration().ConfigPath;
  }
  // A log that cannot be opened does not end the command, but printError marks the run failed, so
  // runLoop returns 1 even after an orderly stop.
  if (auto r = trace::Init(path, traceLevel); !r)
    printError(Sprintf("Error: could not initialize trace logging - %s\n", r.error()));
}

// Without a port the site needs a webroot; with a webroot alone it is a pure static site.
void requirePortOrWebroot(Command& cmd, int port) {
  if (port >= 1) return;
  if (webroot.empty()) {
    printLine("Error: command requires a valid port, a valid webroot, or both.\n");
    cmd.PrintUsage();
    platform::process::Exit(1);
  }
  // Without a port there is nothing to forward to, so no destination may stay in the rule. This
  // also takes back the default host that `inspect` fills in before the call, even when only
  // --webroot was given.
  destination.clear();
}

// On a relay server the tunnel's hostname is the site's domain, with certificates of its own.
bool unmanagedSite(const std::string& command) {
  std::string hostname;
  {
    // A managed configuration leaves here with false, before its hostname is looked at. The
    // hostname is copied so that parsing and printing run without the lock. Both callers pass the
    // result to siteRule as UseLetsEnc.
    std::lock_guard lock(configurationMutex());
    if (!configuration().Unmanaged) return false;
    hostname = configuration().Hostname;
  }
  if (!platform::http::ParseURL("http://" + hostname))
    fail(
        "Error: we attempted to parse the hostname on this tunnel and it doesn't look like a valid "
        "domain, exiting...");
  printLine("Warning: using the '" + command +
            "' command with a Talvik server only works when DNS has been setup correctly.  "
            "LetsEncrypt is used by default for TLS.\n");
  return true;
}

// The --exec child, read by the signal task.
int childPid = 0;

void startChild() {
  if (execCmd.empty()) return;
  std::vector<std::string> parts;
  // Splits at each blank, with no regard for quotes: "node app.js 80" gives "node", "app.js" and
  // "80". For the last piece `blank` is npos, and npos - at is still larger than what is left, so
  // substr takes the rest.
  for (std::size_t at = 0;;) {
    std::size_t blank = execCmd.find(' ', at);
    parts.push_back(execCmd.substr(at, blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  // Copied out first, because erasing the front moves the other parts over it.
  const std::string program = parts.front();
  parts.erase(parts.begin());
  auto pid = platform::process::StartBackground(program, parts);
  if (!pid) fail(Sprintf("Error starting child process: %s\n", pid.error()));
  childPid = *pid;
  printText(Sprintf("Created child process '%s' with PID (%d)\n\n", execCmd, childPid));
}

void killChild() {
  platform::process::KillBackground(childPid);
  // The PID is forgotten after the kill, since the system may later give the same number to
  // another process.
  childPid = 0;
}

// Replaces the configured rules by the quick tunnel's one rule; nothing is saved.
void useOnlyRule(std::shared_ptr<hubs::HttpService> http, std::shared_ptr<hubs::PortService> port) {
  std::lock_guard lock(configurationMutex());
  Configuration& config = configuration();
  config.Https.clear();
  config.Ports.clear();
  config.DefaultRule.reset();
  // Callers pass a rule of one kind and null for the other, so one of the two lists stays empty.
  // An HTTP rule gets its domain only here, from the configuration as it stands when the run
  // begins; siteRule leaves it unset.
  if (http) {
    http->Domain = config.Hostname;
    config.Https.push_back(std::move(http));
  }
  if (port) config.Ports.push_back(std::move(port));
}

// The common tail of the three runs. It must come after useOnlyRule, so that the validity check
// judges the configuration with the quick rule in it.
asio::awaitable<int> runLoop() {
  bool valid = false;
  {
    // The answer is carried out of the block because a std::mutex must not stay locked across the
    // co_await below, where the coroutine is suspended.
    std::lock_guard lock(configurationMutex());
    valid = configuration().IsValid();
  }
  if (!valid) fail("Error: configuration not valid or complete");
  co_await startTunnel(nullptr);
  printLine("Tunnel daemon stopped");
  co_return runFailed() ? 1 : 0;
}

// Reads the flag variables as they stand, so a caller must settle the destination first. Fields
// that only one command has, such as UpstreamURL or Inspect, are set by that command afterwards.
std::shared_ptr<hubs::HttpService> siteRule(int port, bool useLetsEnc) {
  auto rule = std::make_shared<hubs::HttpService>();
  rule->Destination = destination;
  rule->Port = port;
  rule->WebRoot = webroot;
  rule->UseLetsEnc = useLetsEnc;
  rule->Secure = true;
  rule->Redirect = redirect;
  rule->RewriteHost = hostHeader;
  return rule;
}

// The rule is taken by value so that the coroutine frame owns a share of it while suspended. The
// signal task gets killChild before the child is started, so the hook is in place as soon as there
// is a child to end.
asio::awaitable<int> runHttp(std::shared_ptr<hubs::HttpService> rule) {
  startSignalTask(co_await asio::this_coro::executor, nullptr, {killChild, {}});
  startChild();
  useOnlyRule(std::move(rule), nullptr);
  co_return co_await runLoop();
}

asio::awaitable<int> runInspect(std::shared_ptr<hubs::HttpService> rule) {
  auto ex = co_await asio::this_coro::executor;
  // Comes before the child is started, so a failure here can end the process without leaving a
  // child behind.
  if (auto started = inspector::Init(ex); !started) fail("Error: " + started.error().text());
  // The address carries this run's token: only who reads it here opens the page.
  printText(Sprintf("\nInspector is running: %s\n\n", inspector::PageURL()));
  startSignalTask(ex, nullptr, {killChild, inspector::Close});
  startChild();
  useOnlyRule(std::move(rule), nullptr);
  co_return co_await runLoop();
}

// The port rule replaces the configured HTTP rules as well, so this run serves nothing but the one
// port.
asio::awaitable<int> runTcp(std::shared_ptr<hubs::PortService> rule) {
  startSignalTask(co_await asio::this_coro::executor, nullptr);
  useOnlyRule(nullptr, std::move(rule));
  co_return co_await runLoop();
}

void startSimpleHTTP(Command& cmd, const std::vector<std::string>& args) {
  httpPort = args.empty() ? 0 : portArgument(args.front());
  openTraceLog();
  // An upstream URL takes the place of both the host and the port, so it excludes either of them.
  // A port of 0 counts as not given.
  if ((!destination.empty() || httpPort > 0) && !upstreamURL.empty())
    fail("Error: use <port> argument or --upstream-url");
  if (!defaultDoc.empty() && !webroot.empty()) {
    if (!destination.empty() || !upstreamURL.empty())
      fail("Error: cannot mix error document with rules that include upstream servers\n");
    if (defaultDoc.front() != '/')
      fail("Error: error document should begin with / and represent a path into the webroot\n");
  }
  if (upstreamURL.empty()) {
    // "http 8080" gets the default host here and passes the next check. "http" alone gets the host
    // too but has neither port nor webroot, so it ends with the usage text. With a webroot the
    // destination is left as typed.
    if (webroot.empty() && destination.empty()) destination = "127.0.0.1";
    requirePortOrWebroot(cmd, httpPort);
  }
  const bool useLetsEnc = unmanagedSite("http");
  auto rule = siteRule(httpPort, useLetsEnc);
  rule->UpstreamURL = upstreamURL;
  rule->DefaultDoc = defaultDoc;
  // Both checks wait until the upstream URL and the error document are set, or they would judge an
  // incomplete rule.
  enforcePolicies(*rule);
  refuseUnworkable(*rule);
  // The lambda holds its own share of the rule, so the rule does not depend on this function's
  // locals.
  RunEngine([rule] { return runHttp(rule); });
}

void inspectHttp(Command& cmd, const std::vector<std::string>& args) {
  inspectPort = args.empty() ? 0 : portArgument(args.front());
  if (destination.empty()) destination = "127.0.0.1";
  requirePortOrWebroot(cmd, inspectPort);
  const bool useLetsEnc = unmanagedSite("inspect");
  auto rule = siteRule(inspectPort, useLetsEnc);
  rule->Inspect = true;
  // The inspected site reaches the same destinations as `http` would.
  enforcePolicies(*rule);
  refuseUnworkable(*rule);
  RunEngine([rule] { return runInspect(rule); });
}

// Takes a configuration by reference and no lock, because the address lookup waits on the network;
// the caller passes a private copy.
void printTunInfo(const Configuration& config) {
  const ServerAddresses addrs = lookupServerAddresses(config.ServerHost);
  printText(Sprintf("Endpoints:\n  Hostname: %s\n  Server: %s\n  IPv4: %s\n  IPv6: %s\n\n",
                    config.Hostname, config.ServerHost, addrs.v4, addrs.v6));
}

void startSimpleTCP(Command& cmd, const std::vector<std::string>& args) {
  // There is no webroot to fall back on, so exactly one argument is needed; otherwise the usage
  // text is shown and nothing is started.
  if (args.size() != 1) {
    cmd.PrintUsage();
    return;
  }
  tcpPort = portArgument(args.front());
  openTraceLog();
  if (destination.empty()) destination = "127.0.0.1";
  hubs::PortService wanted;
  wanted.Destination = destination;
  wanted.DstPort = tcpPort;
  // Before a port is allocated for it.
  refuseUnworkable(wanted);

  // 0 means that no public port is held yet, and only then is one allocated and announced. A port
  // that is already held is used without a message.
  int publicPort = getPort();
  if (publicPort == 0) {
    auto allocated = allocatePort();
    if (!allocated) fail(Sprintf("Error: %s\n", allocated.error()));
    publicPort = (*allocated)->Port;
    printText(Sprintf("Allocated port %d to forward traffic\n\n", publicPort));
  }
  enforcePolicies(wanted);
  {
    Configuration config;
    {
      std::lock_guard lock(configurationMutex());
      config.Hostname = configuration().Hostname;
      config.ServerHost = configuration().ServerHost;
    }
    printTunInfo(config);
  }

  // The served rule is a shared object of its own, since the configuration keeps shared pointers,
  // while `wanted` served the checks. With public port 30001, "tcp 22" gives Port 30001 and
  // DstPort 22.
  auto rule = std::make_shared<hubs::PortService>();
  rule->Port = static_cast<std::uint16_t>(publicPort);
  rule->Destination = destination;
  rule->DstPort = tcpPort;
  RunEngine([rule] { return runTcp(rule); });
}

}  // namespace

// Binds the same flag variables as `http`. The defaults are equal, so the order in which the two
// are registered does not matter. There is no --trace here, and inspectHttp opens no trace log.
void InitInspectCmds() {
  InspectCmd = NewCommand("inspect [port]", "Inspect HTTP traffic service (non-persistent)");
  siteFlags(*InspectCmd);
  InspectCmd->SetPreRun(autoConfHook);
  InspectCmd->SetRun(initCommands(inspectHttp, true));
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
  h.SetRun(initCommands(startSimpleHTTP, true));

  TcpCmd = NewCommand("tcp [port]", "TCP traffic relay (non-persistent)");
  auto& t = *TcpCmd;
  // The same variable as in siteFlags, with the same empty default; the handlers fill in the host,
  // so they can still tell whether one was typed.
  StringVar(t, destination, "destination", "",
            "host or address to forward requests (default \"127.0.0.1\")");
  StringVar(t, execCmd, "exec", "", "child process w/arguments to run in background");
  traceFlag(t);
  t.SetPreRun(autoConfHook);
  t.SetRun(initCommands(startSimpleTCP, true));
}

}  // namespace quelt::commands
