// The one configuration record of the client, stored as config.json: server and account keys,
// mode flags, the update, monitor, proxies, gateway and reconnection sub-records, and the HTTP
// rules, port rules and port maps. The process-wide instance is configuration(); every change
// and its Save happen under configurationMutex(). The operations here do not lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubs/http_service.h"
#include "hubs/port_map.h"
#include "hubs/port_service.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "quelt/config_merge.h"
#include "vadrel/encoding/json/json.h"

namespace quelt {

using vadrel::encoding::json::Json;

// The stored newer client that the pre-run hands over to.
struct ClientUpdate {
  bool Enable = false;
  std::string Version;
  std::string Path;
  vadrel::encoding::json::Time LastUpdate;

  // Neither is used by the client; both answer false.
  bool Exists() const { return false; }
  bool Verify() const { return false; }
};

struct MonitorConfig {
  std::int32_t Port = 0;  // loopback port of the running client's instance guard
};

struct ProxiesConfig {
  std::int32_t Socks = 0;  // local SOCKS listening port; 0 = none
};

struct GatewayConfig {
  std::int32_t Http = 0;  // 0 = off
  std::int32_t Tls = 0;   // 0 = off
};

struct ReconnectionOpts {
  std::int32_t Interval = 0;  // seconds between attempts
  std::int32_t Attempts = 0;
};

void toJson(Json& j, const ClientUpdate& v);
Result<void> fromJson(const Json& j, ClientUpdate& v);
void toJson(Json& j, const MonitorConfig& v);
Result<void> fromJson(const Json& j, MonitorConfig& v);
void toJson(Json& j, const ProxiesConfig& v);
Result<void> fromJson(const Json& j, ProxiesConfig& v);
void toJson(Json& j, const GatewayConfig& v);
Result<void> fromJson(const Json& j, GatewayConfig& v);
void toJson(Json& j, const ReconnectionOpts& v);
Result<void> fromJson(const Json& j, ReconnectionOpts& v);

struct Configuration {
  std::string Version;
  bool Debug = false;  // kept through a read and a write; nothing acts on it
  bool Unmanaged = false;
  bool Testing = false;
  std::string Key;
  std::string Hostname;
  std::string Quelt;  // kept through a read and a write; nothing acts on it
  std::string ServerKey;
  std::string ServerHost;
  bool DoH = false;
  bool Roaming = false;  // kept through a read and a write; nothing acts on it
  std::optional<ClientUpdate> Update;
  std::optional<MonitorConfig> Monitor;
  std::optional<ProxiesConfig> Proxies;
  std::optional<GatewayConfig> Gateway;
  std::optional<ReconnectionOpts> Reconnection;
  // Rules are shared: after UpdateHttpRule the record holds the caller's rule itself.
  std::vector<std::shared_ptr<hubs::HttpService>> Https;
  std::vector<std::shared_ptr<hubs::PortService>> Ports;
  std::vector<std::shared_ptr<hubs::PortMap>> PortMaps;

  // Not stored.
  std::string ConfigPath;  // the file that was read; Save writes there
  std::string DirPath;     // the configuration folder
  bool IsUpdated = false;  // this run is the hand-over to a newer stored client
  // The HTTP rule that start appends for the hostname when nothing else is served: it is one of
  // Https while the tunnel runs, but never written to the file.
  std::shared_ptr<const hubs::HttpService> DefaultRule;

  // What the file held when this record was read or last saved, as this record encodes it; none
  // for a record that was not read from the file.
  mutable std::shared_ptr<const Json> Stored;
  // The rule-list entries that the list operations below set or removed as a whole since then:
  // the next Save writes those as this record holds them, whatever the file holds by then.
  mutable ReplacedEntries Replaced;

  // Notes the record as it stands as what the file holds (after reading the file).
  void MarkStored() const;
  // Writes the record, tab-indented, to ConfigPath (atomically, owner-only access) under the
  // configuration's edit lock. The file is read again under the lock and only what changed in
  // the record since MarkStored or the last Save is applied to it, so edits that another command
  // made to the file meanwhile are kept.
  Result<void> Save() const;
  // The same with the edit lock already held by the caller.
  Result<void> SaveLocked(const platform::FileLock& editLock) const;
  // Server key and host set, and either unmanaged or both account key and host name set.
  bool IsValid() const;
  // The stored client's version during a hand-over run, else Version.
  std::string RuntimeVersion() const;

  // First rule whose lower-cased domain equals `domain` (which the caller passes lower-case).
  std::shared_ptr<hubs::HttpService> GetHttpRule(std::string_view domain) const;
  // Replaces the first rule with exactly the same domain, else appends; false for no rule.
  bool UpdateHttpRule(std::shared_ptr<hubs::HttpService> rule);
  void SetHttpRule(std::shared_ptr<hubs::HttpService> rule);
  // Removes every rule whose domain matches ignoring letter case; true when one was removed.
  bool RemoveHttpRule(const std::shared_ptr<hubs::HttpService>& rule);

  bool UpdatePortRule(std::shared_ptr<hubs::PortService> rule);
  void SetPort(std::shared_ptr<hubs::PortService> rule);
  bool RemovePort(const std::shared_ptr<hubs::PortService>& rule);
  // Clears destination, destination port and firewall of the first rule with the same port,
  // which stays allocated; false when none matches.
  bool ResetPortRule(const std::shared_ptr<hubs::PortService>& rule);

  // Appends without looking for a map with the same listening port.
  void SetPortMapping(std::shared_ptr<hubs::PortMap> map);
  bool UpdatePortMapping(std::shared_ptr<hubs::PortMap> map);
  bool RemovePortMapping(const std::shared_ptr<hubs::PortMap>& map);
};

void toJson(Json& j, const Configuration& c);
Result<void> fromJson(const Json& j, Configuration& c);

// The bytes of "<config path>.lock": the single-instance lock of `start`, and the edit lock,
// which commands take while a tunnel runs.
inline constexpr int kInstanceLockByte = 0;
inline constexpr int kEditLockByte = 1;

// How long a writer waits for the edit lock before it gives up with an error.
inline constexpr std::chrono::seconds kEditLockWait{5};

// The edit lock of the configuration at `configPath` (a byte of "<config path>.lock"; `start`'s
// single-instance lock is another byte of that file): held by every read-modify-write of
// config.json and policy.json, for as long as the reading and the writing take. Waited for at
// most kEditLockWait, saying on standard error which lock it waits for and who holds it.
Result<platform::FileLock> LockConfigurationEdits(const std::filesystem::path& configPath);

// Applies `change` to the process-wide record and saves it: the edit lock is waited for first,
// without the configuration lock, so that tasks which only read the record never wait on
// another process; then the change and the save happen under the configuration lock.
Result<void> SaveConfiguration(const std::function<void(Configuration&)>& change = {});

// The process-wide record, empty until the pre-run loads config.json.
Configuration& configuration();
// The process-wide configuration lock: held from a change until its Save returns, and for
// reading the rule lists, port maps, monitor and update records while a tunnel runs.
std::mutex& configurationMutex();
// Tests: empties the process-wide record.
void resetConfiguration();

}  // namespace quelt
