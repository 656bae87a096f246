/*
 * Sorts the server's results into a table of running services and a table of failed ones, and
 * prints each only when it has rows. Rows are gathered before anything is written, because
 * headings and spacing depend on which tables are filled. HTTP results bring their rule along,
 * while port results are matched to the configured rules by port number. Port maps are listed from
 * the configuration alone.
 */
#include "quelt/commands/relay_print.h"

#include <unordered_map>

#include "quelt/commands/records_http.h"
#include "quelt/commands/records_tcp.h"
#include "quelt/commands/service.h"

namespace quelt::commands {

// ServiceDomain is defined in a header included above, so it is initialized before this string is
// built from it.
const std::string domainVerificationURL = "https://" + ServiceDomain + "/docs/domain-verification";

void printTunHttps(const hubs::RelayResponse& resp, std::ostream& out) {
  TableRecords active;
  TableRecords inactive;
  bool unverified = false;
  bool planLimited = false;
  for (const auto& r : resp.Https) {
    if (r.Status) {
      active.Emplace<httpRecord>(r.Http);
      continue;
    }
    inactive.Emplace<httpInactiveRecord>(r.Http, r.Message);
    // A result that carries both marks counts as unverified only. In the report one unverified
    // domain is enough to show that hint in place of the one about the plan.
    if (r.DomainUnverified)
      unverified = true;
    else
      planLimited = planLimited || r.PlanLimitation;
  }
  if (!active.empty()) {
    out << "Running HTTP services:\n";
    active.Print(out);
  }
  if (!inactive.empty()) {
    if (!active.empty()) out << '\n';
    out << "HTTP services that failed to start:\n";
    inactive.Print(out);
    if (unverified)
      out << "\nSome domains are not verified and cannot be serviced, check "
          << domainVerificationURL
          << " for more information and tips on how to resolve this issue.\n\n";
    else if (planLimited)
      out << "\nSome domains could not have their traffic rules applied because of plan "
             "limitations.  Free plans cannot utilize HTTPS.\n\n";
  }
  out << std::flush;
}

void printTunPorts(const hubs::RelayResponse& resp,
                   const std::vector<std::shared_ptr<hubs::PortService>>& rules,
                   std::ostream& out) {
  std::unordered_map<std::int64_t, std::shared_ptr<hubs::PortService>> byPort;
  // Null entries are left out, since matches are dereferenced below. When two rules share a port,
  // emplace keeps the first.
  for (const auto& rule : rules)
    if (rule) byPort.emplace(rule->Port, rule);
  TableRecords active;
  TableRecords inactive;
  for (const auto& r : resp.Ports) {
    auto it = byPort.find(r.Port);
    if (it == byPort.end()) continue;
    if (r.Status)
      active.Emplace<tcpRecord>(*it->second);
    else
      inactive.Emplace<tcpInactiveRecord>(*it->second, r.Message);
  }
  if (!active.empty()) {
    out << "Running TCP services:\n";
    active.Print(out);
  }
  if (!inactive.empty()) {
    out << "TCP services that failed to start:\n";
    inactive.Print(out);
  }
  out << std::flush;
}

void printPortMaps(const Configuration& config, std::ostream& out) {
  if (!config.Unmanaged || config.PortMaps.empty()) return;
  TableRecords maps;
  for (const auto& m : config.PortMaps)
    if (m) maps.Emplace<portMapRecord>(*m);
  out << "\nRunning Port-Mapping services:\n";
  maps.Print(out);
  out << std::flush;
}

}  // namespace quelt::commands
