// The table row of a tunnel session that the server reports, and the one-row table of it that
// commands show after a log-in.
#pragma once

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "hubs/api_records.h"
#include "quelt/commands/tables.h"
#include "vadrel/encoding/json/time.h"

namespace quelt::commands {

struct tunSession : RecordKind<tunSession> {
  static constexpr const char* kHeaders[] = {"Host",           "Established",      "Uptime",
                                             "Client Version", "Operating System", "Arch"};
  tunSession(std::string host, vadrel::encoding::json::Time established,
             std::chrono::nanoseconds uptime, std::string version, std::string os, std::string arch)
      : Host(std::move(host)),
        Established(established),
        Uptime(uptime),
        Version(std::move(version)),
        OS(std::move(os)),
        Arch(std::move(arch)) {}
  explicit tunSession(const hubs::TunSession& s)
      : tunSession(s.Host, s.Established, std::chrono::nanoseconds(s.Uptime), s.Client.Version,
                   s.Client.OS, s.Client.Arch) {}
  std::vector<std::string> RowData() const override;

  std::string Host;
  vadrel::encoding::json::Time Established;
  std::chrono::nanoseconds Uptime;
  std::string Version;  // of the session's client
  std::string OS;
  std::string Arch;
};

// "59 secs", "1.5 mins", "1.0 hours", "1.5 days" for an uptime.
std::string sessionUptime(std::chrono::nanoseconds uptime);

// A one-row table of the session and an empty line; nothing without a session.
void printTunSession(const std::optional<hubs::TunSession>& session, std::ostream& out = std::cout);

}  // namespace quelt::commands
