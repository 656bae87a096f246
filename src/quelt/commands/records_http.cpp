/*
 * Turns HTTP rules, their failures, firewall rules and DNS results into text cells for tables.
 * Each RowData returns its cells in the order of its type's kHeaders, so a column changed in one
 * place must change in the other.
 */
#include "quelt/commands/records_http.h"

#include "platform/format.h"
#include "quelt/commands/table_cells.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// A redirect wins over an upstream URL, and that wins over the plain destination.
std::string destinationOf(const hubs::HttpService& r) {
  if (!r.RedirectURL.empty()) return r.RedirectURL;
  if (!r.UpstreamURL.empty()) return r.UpstreamURL;
  return r.Destination;
}

// A rule without protection gives an empty cell, and 2FA is named only together with a password.
std::string protectionOf(const hubs::HttpService& r) {
  std::string text;
  if (!r.BasicHttpAuth.empty()) text = "Basic-Auth";
  if (!r.Password.empty()) {
    text = text.empty() ? "Password" : text + " / Password ";
    if (r.Requires2FA) text += " + 2FA";
  }
  return text;
}

}  // namespace

std::vector<std::string> httpRecord::RowData() const {
  return {Rule.Domain,
          destinationOf(Rule),
          Sprintf("%d", Rule.Port),
          Rule.Secure ? Sprintf("%d", Rule.Tls) : "--",
          Sprintf("%t", Rule.Secure),
          protectionOf(Rule),
          orDashes(Rule.WebRoot)};
}

std::vector<std::string> httpInactiveRecord::RowData() const {
  return {Rule.Domain, Message};
}

std::vector<std::string> httpFirewall::RowData() const {
  return {Sprintf("%d", Rule.Sequence), Domain, Rule.Action, Rule.Network};
}

std::vector<std::string> dnsHttpRecord::RowData() const {
  return {Rule.Domain, joinCells(Current, ", "), joinCells(Expected, ", ")};
}

}  // namespace quelt::commands
