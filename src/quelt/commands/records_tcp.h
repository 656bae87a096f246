// Table rows of TCP port rules (running and failed), their firewall rules, and port maps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hubs/fw_rule.h"
#include "hubs/port_map.h"
#include "hubs/port_service.h"
#include "quelt/commands/tables.h"

namespace quelt::commands {

// Holds a copy of the rule. printTunPorts fills it from the configured rule, so a later change to
// the configuration does not reach the row.
struct tcpRecord : RecordKind<tcpRecord> {
  static constexpr const char* kHeaders[] = {"Port", "Destination", "Dest Port"};
  explicit tcpRecord(hubs::PortService rule) : Rule(std::move(rule)) {}
  std::vector<std::string> RowData() const override;

  hubs::PortService Rule;
};

// The port is handed in beside the firewall rule, and the row shows that one; several firewall
// rules of one port repeat it.
struct tcpFirewall : RecordKind<tcpFirewall> {
  static constexpr const char* kHeaders[] = {"Sequence", "Port", "Action", "Network"};
  tcpFirewall(int port, hubs::FwRule rule) : Port(port), Rule(std::move(rule)) {}
  std::vector<std::string> RowData() const override;

  int Port;
  hubs::FwRule Rule;
};

// For a port that the server refused: the message gives the reason, and of the rule itself the row
// shows only the public port.
struct tcpInactiveRecord : RecordKind<tcpInactiveRecord> {
  static constexpr const char* kHeaders[] = {"Port", "Message"};
  tcpInactiveRecord(hubs::PortService rule, std::string message)
      : Rule(std::move(rule)), Message(std::move(message)) {}
  std::vector<std::string> RowData() const override;

  hubs::PortService Rule;
  std::string Message;
};

// The message defaults to empty so that a row can be made from a map alone, as printPortMaps does.
struct portMapRecord : RecordKind<portMapRecord> {
  static constexpr const char* kHeaders[] = {"Local Port", "Transport", "Host", "Destination Port"};
  explicit portMapRecord(hubs::PortMap map, std::string message = {})
      : Map(std::move(map)), Message(std::move(message)) {}
  std::vector<std::string> RowData() const override;

  hubs::PortMap Map;
  std::string Message;  // kept with the row, not shown
};

}  // namespace quelt::commands
