// Account and tunnel set-up: `configure` against the service (browser identification, e-mail
// and password at the console, or an account file), `unmanaged configure` and `unmanaged
// shutdown` against a self-hosted relay server, and the unattended set-up of `start` from the
// environment. Each way writes a new config.json beside a backup of the old one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ferrovane/server.h"
#include "platform/error.h"
#include "quelt/commands/command.h"
#include "quelt/commands/records_status.h"
#include "quelt/configuration.h"

namespace quelt::commands {

void configureClient(Command& cmd, const std::vector<std::string>& args);
void configureUnmanaged(Command& cmd, const std::vector<std::string>& args);
void shutdownTunUnmanaged(Command& cmd, const std::vector<std::string>& args);

// Settles the configuration path (asking at the console without --config), backs up an existing
// file, and writes the first version of the new one; returns the process-wide record.
Configuration& setupConfigFile();
// Reconnect options other than the defaults go into the "reconnection" record.
void setupReconnect(Configuration& config, std::ostream& out = std::cout);

// The usable servers (active, not full) grouped by region, with one record per region in order
// of first appearance.
struct ServersByRegion {
  std::vector<ferrovane::Server> servers;
  std::vector<regionRecord> regions;
  std::map<std::string, std::vector<ferrovane::Server>> byRegion;
};
ServersByRegion groupServers(std::vector<ferrovane::Server> servers);

}  // namespace quelt::commands
