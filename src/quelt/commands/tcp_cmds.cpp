// `tunnel tcp`: allocated ports, their forwarding rules and firewall rules.
#include <algorithm>
#include <iostream>
#include <memory>

#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/await.h"
#include "quelt/commands/firewall_edit.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/policy_check.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/records_session.h"
#include "quelt/commands/records_tcp.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tcp_ports.h"
#include "quelt/commands/tree.h"
#include "quelt/tun_service.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// A hub session for one port operation: logged out when the operation ends, however it ends
// (an exit after an error line must close it first, as the process ends without unwinding).
class PortSession {
 public:
  // Logs in at once. A failed login still yields an object, so callers test error before they
  // touch the client.
  PortSession() : service_(Await(GetTunService())) {}
  ~PortSession() { Close(); }
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  const TunService& operator*() const { return service_; }
  const TunService* operator->() const { return &service_; }
  // Gives nothing when the login left no auth, so callers can ask without a check of their own.
  std::optional<hubs::TunSession> Previous() const {
    return service_.auth ? service_.auth->Previous : std::nullopt;
  }

  // The client pointer doubles as the open mark: once it is reset, a second call returns at once,
  // so the destructor does no harm after an explicit Close. The local reference is dropped before
  // the service is closed.
  void Close() {
    if (!service_.client) return;
    service_.client.reset();
    Await(CloseTunService());
  }
  [[noreturn]] void Fail(const std::string& text) {
    Close();
    exitWithError(text);
  }

 private:
  TunService service_;
};

// Hands out the configuration's own rule and not a copy, so a change made through the result is a
// change of the configuration. Null entries are skipped; null means that no rule has this port.
std::shared_ptr<hubs::PortService> findPortRule(int port) {
  for (const auto& r : configuration().Ports)
    if (r && r->Port == port) return r;
  return nullptr;
}

// The session lives inside allocatePort and is closed by the time that returns, so exiting here
// leaves nothing open on the server.
void tcpAllocate(Command&, const std::vector<std::string>&) {
  auto rule = allocatePort();
  if (!rule) exitWithError(Sprintf("Error: %s\n", rule.error()));
  std::cout << Sprintf("Allocated port %d\n", (*rule)->Port);
}

// Points a port at a destination. The port is the one given, else the first rule without a
// destination, else a newly allocated one. The policy checks come before that choice, so a refused
// destination does not cost an allocation on the server.
void tcpForward(Command& cmd, const std::vector<std::string>&) {
  if (destination.empty() || dstPort == 0) return cmd.PrintUsage();
  checkPortFlag("dstport", dstPort);
  checkPortFlag("port", edgePort);
  // A scratch rule outside the configuration, so the checks see the new values while the stored
  // rules are still untouched.
  hubs::PortService wanted;
  wanted.Destination = destination;
  wanted.DstPort = dstPort;
  enforcePolicies(wanted);
  refuseUnworkable(wanted);
  int port = edgePort;
  // Zero means that --port was not given. With port 7001 forwarding to a host and port 7002
  // without a destination, 7002 is taken and the server is not asked.
  if (port == 0) {
    port = getFreePort();
    if (port != 0) {
      std::cout << Sprintf("Using available port %d for TCP forwarding rule...\n\n", port);
    } else {
      auto rule = allocatePort();
      if (!rule) exitWithError(Sprintf("Error: %s\n", rule.error()));
      port = (*rule)->Port;
      std::cout << Sprintf("Allocated port %d to forward traffic\n\n", port);
    }
  }
  // This also finds a port allocated just above, because allocatePort has already added its rule
  // to the configuration. It comes up empty for a --port that has no rule.
  auto rule = findPortRule(port);
  if (!rule) exitWithError("Invalid port specified\n");
  // The callback ignores its argument because the shared rule already belongs to the
  // configuration. Only the two target fields are written, so the port's firewall rules stay as
  // they were.
  auto saved = saveConfiguration([&](Configuration&) {
    rule->Destination = destination;
    rule->DstPort = dstPort;
  });
  if (!saved) exitSaveFailed(saved.error());
  std::cout << "TCP traffic rule added\n";
}

// Empties the target but keeps the rule itself, so the port remains allocated and getFreePort can
// offer it again. With --all, a --port given alongside has no effect.
void clearTCPRule(Command& cmd, const std::vector<std::string>&) {
  if (edgePort == 0 && !removeAll) return cmd.PrintUsage();
  bool matched = false;
  auto saved = saveConfiguration([&](Configuration& c) {
    for (auto& r : c.Ports) {
      if (!r || (!removeAll && r->Port != edgePort)) continue;
      r->Destination.clear();
      r->DstPort = 0;
      matched = true;
      // A port is expected in one rule only, so the search for a single port ends at its first
      // match.
      if (!removeAll) break;
    }
  });
  if (!saved) exitWithError(Sprintf("Error: %s\n", saved.error()));
  if (removeAll)
    std::cout << "Cleared all TCP traffic rules\n";
  else if (matched)
    std::cout << "Cleared rule\n";
  else
    std::cout << "Warning: TCP port not found, no rules cleared\n";
}

// Without any rule this prints nothing, not even the header, since an empty table has no text.
void tcpList(Command&, const std::vector<std::string>&) {
  TableRecords rows;
  for (const auto& r : configuration().Ports)
    if (r) rows.Emplace<tcpRecord>(*r);
  rows.Print();
}

// The server is asked first and the local rule goes only after it agreed, so a refusal leaves the
// configuration as it was.
void tcpRelease(Command& cmd, const std::vector<std::string>&) {
  if (edgePort == 0) return cmd.PrintUsage();
  checkPortFlag("port", edgePort);
  PortSession session;
  if (session->error)
    exitWithError(Sprintf("Error: errors connecting to server - %s\n", *session->error));
  if (auto previous = session.Previous()) {
    std::cout << "Warning: port operations require authentications and this terminates running "
                 "sessions.\n\nSession:\n";
    printTunSession(previous);
  }
  // The narrowing to 16 bits relies on the port check above: unchecked, 65537 would become 1.
  auto reply = Await(session->client->ReleasePort({static_cast<std::uint16_t>(edgePort)}));
  // A call that failed and a reply that refuses are separate cases with separate texts. Both end
  // through Fail, because the session must be closed before the process exits.
  if (!reply) session.Fail(reply.error().text() + "\n");
  if (!reply->Status) session.Fail(Sprintf("Error: %s\n", reply->Message));
  auto saved = saveConfiguration([](Configuration& c) {
    // The port's firewall rules are stored in the rule and disappear with it. Null entries stay.
    std::erase_if(c.Ports, [](const auto& r) { return r && r->Port == edgePort; });
  });
  // The port is gone on the server all the same: say so, and end with status 1.
  if (!saved) {
    std::cout << Sprintf("Error: %s\n", saved.error());
    platform::process::NoteFailure();
  }
  std::cout << Sprintf("Released port %d\n", edgePort);
}

// The firewall list is passed by reference, so the helper edits the configuration's own list and
// then saves it. The sequence number is handed on as given, with 0 when the flag is absent.
void editTcpFwRule(Command& cmd, const std::string& action) {
  if (edgePort <= 0 || fwNetwork.empty()) return cmd.PrintUsage();
  auto rule = findPortRule(edgePort);
  if (!rule) exitWithError(Sprintf("Error: port %d is not a valid (allocated) port\n", edgePort));
  addFirewallRuleAndSave(rule->Firewall, action, fwNetwork, fwSeq);
}

void allowTcpFwRule(Command& cmd, const std::vector<std::string>&) {
  editTcpFwRule(cmd, "allow");
}
void dropTcpFwRule(Command& cmd, const std::vector<std::string>&) {
  editTcpFwRule(cmd, "drop");
}

// One table covers all ports: every firewall rule becomes a row that carries its port, and a port
// without firewall rules does not show up.
void listTcpFwRules(Command&, const std::vector<std::string>&) {
  TableRecords rows;
  for (const auto& r : configuration().Ports)
    if (r)
      for (const auto& fw : r->Firewall) rows.Emplace<tcpFirewall>(r->Port, fw);
  rows.Print();
}

// Needs a port and either a sequence number from 1 up or --all. An unknown port is passed on as a
// null list, which leaves the answer to the helper.
void remTcpFwRule(Command& cmd, const std::vector<std::string>&) {
  if (edgePort <= 0 || (fwSeq < 1 && !removeAll)) return cmd.PrintUsage();
  auto rule = findPortRule(edgePort);
  removeFirewallRuleAndSave(rule ? &rule->Firewall : nullptr, fwSeq, removeAll);
}

// `allow` and `drop` differ only in the action they add.
std::shared_ptr<Command> fwEditCmd(const std::string& use, Handler run) {
  auto cmd = NewCommand(use, "Adds new firewall to be applied on traffic to port");
  IntVar(*cmd, edgePort, "port", 0, "port assigned by edge server");
  IntVar(*cmd, fwSeq, "seq", 0, "sequenced order the rule should be applied");
  StringVar(*cmd, fwNetwork, "network", "", "network or host to apply in CIDR notation");
  cmd->SetRun(initCommands(std::move(run), false));
  return cmd;
}

}  // namespace

// Errors are returned and not printed, so the session's destructor runs on each path and the
// caller decides how to report them.
Result<std::shared_ptr<hubs::PortService>> allocatePort() {
  PortSession session;
  if (session->error) return *session->error;
  if (auto previous = session.Previous()) {
    std::cout << "Warning: port operations require authentication which terminates running "
                 "sessions\n";
    printTunSession(previous);
  }
  auto reply = Await(session->client->AllocatePort());
  if (!reply) return reply.error();
  // A refusal may carry its text in either field; Message is preferred and Error is used when it
  // is empty.
  if (!reply->Status) return Error(reply->Message.empty() ? reply->Error : reply->Message);
  // The rule starts without a destination, which is what marks a port as free. The same object
  // goes to the configuration and to the caller, so later edits through the result reach the
  // configuration.
  auto rule = std::make_shared<hubs::PortService>();
  rule->Port = reply->Port;
  if (auto saved = saveConfiguration([&](Configuration& c) { c.Ports.push_back(rule); }); !saved)
    return saved.error();
  return rule;
}

int getFreePort() {
  for (const auto& r : configuration().Ports)
    if (r && r->Destination.empty()) return r->Port;
  return 0;
}

int getPort() {
  const auto& ports = configuration().Ports;
  // Only the first entry is looked at: when it is null the answer is 0, even if later rules have
  // ports.
  return ports.empty() || !ports.front() ? 0 : ports.front()->Port;
}

// The finished group is attached to TunnelCmd in the last step, so InitTunnelCmds must have run
// before.
void InitTcpCmds() {
  auto tcp = NewCommand("tcp", "Manage TCP traffic rules");
  tcp->SetRun(printUsage);

  auto allocate = NewCommand("allocate", "Allocates new port assignment for TCP traffic");
  allocate->SetRun(initCommands(tcpAllocate, true));
  tcp->AddCommand(allocate);

  auto forward =
      NewCommand("forward", "Forwards traffic from port assignment to destination and port");
  // Several commands of this group bind the same edgePort, each with default 0, and their handlers
  // read 0 as not given. A different default in one of them would break that test.
  IntVar(*forward, edgePort, "port", 0, "assigned port on edge server");
  StringVar(*forward, destination, "destination", "", "host or address to forward connections to");
  IntVar(*forward, dstPort, "dstport", 0, "port on destination host");
  forward->SetRun(initCommands(tcpForward, false));
  tcp->AddCommand(forward);

  auto clear = NewCommand("clear", "Clears the traffic rule from port assignment");
  IntVar(*clear, edgePort, "port", 0, "clear TCP traffic rule for port on edge server");
  BoolVar(*clear, removeAll, "all", false, "clear all TCP traffic rules");
  clear->SetRun(initCommands(clearTCPRule, false));
  tcp->AddCommand(clear);

  auto ls = NewCommand("ls", "List all TCP traffic rules");
  ls->SetRun(initCommands(tcpList, false));
  tcp->AddCommand(ls);

  auto release = NewCommand("release", "Releases port assignment");
  IntVar(*release, edgePort, "port", 0, "Port assigned by edge server");
  release->SetRun(initCommands(tcpRelease, true));
  tcp->AddCommand(release);

  auto firewall = NewCommand("firewall", "Manage rules to restrict traffic to port services");
  firewall->SetRun(printUsage);

  firewall->AddCommand(fwEditCmd("allow", allowTcpFwRule));
  firewall->AddCommand(fwEditCmd("drop", dropTcpFwRule));

  auto fwLs = NewCommand("ls", "List all firewall rules for TCP port services");
  fwLs->SetRun(initCommands(listTcpFwRules, false));
  firewall->AddCommand(fwLs);

  auto fwRm = NewCommand("rm", "Remove tcp firewall rule");
  IntVar(*fwRm, edgePort, "port", 0, "port to remove firewall rule");
  IntVar(*fwRm, fwSeq, "seq", 0, "sequence number of rule to remove");
  BoolVar(*fwRm, removeAll, "all", false, "remove all rules associated to port");
  fwRm->SetRun(initCommands(remTcpFwRule, false));
  firewall->AddCommand(fwRm);

  tcp->AddCommand(firewall);
  TunnelCmd->AddCommand(tcp);
}

}  // namespace quelt::commands
