// Table rows of HTTP rules: running and failed rules, their firewall rules and their DNS check.
#pragma once

#include <string>
#include <vector>

#include "hubs/fw_rule.h"
#include "hubs/http_service.h"
#include "quelt/commands/tables.h"

namespace quelt::commands {

// Keeps its own copy of the rule, so the row does not depend on the server's response staying
// alive. The seven headers match the seven cells of RowData.
struct httpRecord : RecordKind<httpRecord> {
  static constexpr const char* kHeaders[] = {"Domain", "Destination", "HTTP",     "TLS",
                                             "Secure", "Protect",     "Site Root"};
  explicit httpRecord(hubs::HttpService rule) : Rule(std::move(rule)) {}
  std::vector<std::string> RowData() const override;

  hubs::HttpService Rule;
};

// A refused rule shows just its domain and the reason. The whole rule is kept with the row, but
// its other fields do not appear.
struct httpInactiveRecord : RecordKind<httpInactiveRecord> {
  static constexpr const char* kHeaders[] = {"Domain", "Message"};
  httpInactiveRecord(hubs::HttpService rule, std::string message)
      : Rule(std::move(rule)), Message(std::move(message)) {}
  std::vector<std::string> RowData() const override;

  hubs::HttpService Rule;
  std::string Message;
};

// The domain is handed in beside the firewall rule, and the row shows that one. Each row stands
// for one firewall rule, so a domain with three of them takes three rows.
struct httpFirewall : RecordKind<httpFirewall> {
  static constexpr const char* kHeaders[] = {"Sequence", "Domain", "Action", "Network"};
  httpFirewall(std::string domain, hubs::FwRule rule)
      : Domain(std::move(domain)), Rule(std::move(rule)) {}
  std::vector<std::string> RowData() const override;

  std::string Domain;
  hubs::FwRule Rule;
};

// Both address lists may hold several entries; RowData joins each into one cell, which puts the
// current and the expected addresses side by side in one row.
struct dnsHttpRecord : RecordKind<dnsHttpRecord> {
  static constexpr const char* kHeaders[] = {"Domain", "Current Addresses", "Expected"};
  dnsHttpRecord(hubs::HttpService rule, std::vector<std::string> current,
                std::vector<std::string> expected)
      : Rule(std::move(rule)), Current(std::move(current)), Expected(std::move(expected)) {}
  std::vector<std::string> RowData() const override;

  hubs::HttpService Rule;
  std::vector<std::string> Current;
  std::vector<std::string> Expected;
};

}  // namespace quelt::commands
