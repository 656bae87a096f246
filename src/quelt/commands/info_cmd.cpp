/*
 * Collects the client's identity and its configured rules into one text and prints it. showInfo
 * takes the configuration, looks up the server's addresses and passes both to infoText, which does
 * no lookup and no output itself. Sections without entries are left out.
 */
#include "quelt/commands/info_cmd.h"

#include "platform/format.h"
#include "quelt/commands/records_http.h"
#include "quelt/commands/records_tcp.h"
#include "quelt/commands/tables.h"

namespace quelt::commands {

std::string infoText(const Configuration& config, const ServerAddresses& addresses) {
  std::string out =
      platform::Sprintf("Client:\n\tHostname: %s\n\tServer: %s\n\tIPv4: %s\n\tIPv6: %s\n\n",
                        config.Hostname, config.ServerHost, addresses.v4, addresses.v6);
  // Tells later sections whether one came before them, so that a blank line stands only between
  // sections. The client block already ends with one: with port rules alone, "TCP services:"
  // follows it directly, but after HTTP rules a "\n" is put first.
  bool printed = false;
  if (!config.Https.empty()) {
    TableRecords table;
    for (const auto& rule : config.Https)
      if (rule) table.Emplace<httpRecord>(*rule);
    out += "HTTP services:\n" + table.String();
    printed = true;
  }
  if (!config.Ports.empty()) {
    TableRecords table;
    for (const auto& rule : config.Ports)
      if (rule) table.Emplace<tcpRecord>(*rule);
    out += std::string(printed ? "\n" : "") + "TCP services:\n" + table.String();
    printed = true;
  }
  if (!config.PortMaps.empty()) {
    TableRecords table;
    for (const auto& map : config.PortMaps)
      if (map) table.Emplace<portMapRecord>(*map);
    out += std::string(printed ? "\n" : "") + "Port Mappings:\n" + table.String();
  }
  return out;
}

void showInfo(Command&, const std::vector<std::string>&) {
  const Configuration& config = configuration();
  // The lookup finishes and the whole text is built before anything is written.
  std::cout << infoText(config, lookupServerAddresses(config.ServerHost)) << std::flush;
}

}  // namespace quelt::commands
