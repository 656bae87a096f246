// The operating system's service manager: install a program as a service that starts at boot
// and is restarted after a failure, remove it again, and run as that service with start and stop
// callbacks. On Linux the service is a systemd unit, confined as a network daemon is (no new
// privileges, no devices, kernel settings or other users' homes, a private /tmp, Internet and local
// sockets only); QUELT_SERVICE_DIR replaces the unit folder and QUELT_SYSTEMCTL the systemctl
// program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quelt::platform::service {

struct Config {
  std::string Name;  // also the journal identifier of the service's output
  std::string DisplayName;
  std::string Description;
  std::string Executable;  // empty: the running executable
  std::vector<std::string> Arguments;
  // "OnFailure" ("restart" or "noaction"), "OnFailureDelayDuration" ("5s", "1m", "500ms"),
  // "StartType" ("automatic", "manual" or "disabled").
  std::map<std::string, std::string> Option;
  // The account the service runs as, by name or number; empty: the manager's own default.
  std::string User;
  std::string Group;
  // The service sees the rest of the system read-only and has no capabilities but these (for
  // example "CAP_NET_BIND_SERVICE").
  std::vector<std::string> WritablePaths;
  std::vector<std::string> Capabilities;
};

// What the service does: Start must return at once (the work runs in its own task), Stop is
// called once the manager asks the service to stop.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class Service {
 public:
  // Writes the unit and registers it (enabled for boot with "StartType" "automatic"); a failure
  // removes what was written, so nothing stays half-installed. An installed service is an error.
  Result<void> Install();
  // Stops and disables the service and removes its unit; a service not installed is an error.
  Result<void> Uninstall();
  // Calls Start, waits for the manager's stop request (SIGTERM, or SIGINT at a console), then
  // calls Stop and returns its result.
  Result<void> Run();

  // The unit file and its text, as Install writes them.
  std::string UnitPath() const;
  const std::string& Executable() const { return config_.Executable; }
  std::string UnitText() const;

 private:
  friend Result<Service> New(Interface* iface, Config config);
  Service(Interface* iface, Config config, std::string restart, std::string restartSec);

  Interface* iface_;
  Config config_;
  std::string restart_;     // Restart= value, empty for none
  std::string restartSec_;  // RestartSec= value, empty for none
};

// Checks the settings (name usable as a unit name, known option values) and resolves the
// executable; `iface` may be null for a service that is only installed or removed.
Result<Service> New(Interface* iface, Config config);

}  // namespace quelt::platform::service
