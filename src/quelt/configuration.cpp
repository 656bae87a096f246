/*
 * Holds the process's one configuration record, converts it to and from JSON, and saves it so that
 * edits by other processes survive. The rule methods change the lists in memory and note each
 * touched name in Replaced. A save compares the record with Stored, the state last matched to the
 * file, and applies only the difference to the file as it is now. Two locks are involved: the
 * mutex guards the record between threads, the edit lock guards the file between writers. Methods
 * of the record do not take the mutex, so their callers must hold it.
 */
#include "quelt/configuration.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "platform/atomic_file.h"
#include "platform/format.h"
#include "quelt/config_merge.h"
#include "quelt/modules/trace/trace.h"

namespace quelt {

namespace json = vadrel::encoding::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Replaces the first entry that `same` matches with `item`, else appends it.
template <class T, class Same>
void replaceOrAppend(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> item, Same same) {
  // Null entries are passed over. Only the first match is replaced; later duplicates stay.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const std::shared_ptr<T>& e) { return e && same(*e); });
  if (it != list.end())
    *it = std::move(item);
  else
    list.push_back(std::move(item));
}

// Keeps the entries that `same` does not match, in order; true when one was dropped.
template <class T, class Same>
bool removeAll(std::vector<std::shared_ptr<T>>& list, Same same) {
  // Null entries are kept and do not count as removed: dropping port 443 from [80, null, 443]
  // leaves [80, null] and gives true.
  std::vector<std::shared_ptr<T>> kept;
  for (auto& e : list)
    if (!e || !same(*e)) kept.push_back(e);
  bool removed = kept.size() != list.size();
  list = std::move(kept);
  return removed;
}

}  // namespace

// Uses Put throughout, so a disabled update is written out as "enable": false instead of being
// left out.
void toJson(Json& j, const ClientUpdate& v) {
  json::ObjectWriter(j)
      .Put("enable", v.Enable)
      .Put("version", v.Version)
      .Put("path", v.Path)
      .Put("lastUpdate", v.LastUpdate);
}

Result<void> fromJson(const Json& j, ClientUpdate& v) {
  return json::ObjectReader(j)
      .Get("enable", v.Enable)
      .Get("version", v.Version)
      .Get("path", v.Path)
      .Get("lastUpdate", v.LastUpdate)
      .Done();
}

void toJson(Json& j, const MonitorConfig& v) {
  json::ObjectWriter(j).PutOmitEmpty("port", v.Port);
}

Result<void> fromJson(const Json& j, MonitorConfig& v) {
  return json::ObjectReader(j).Get("port", v.Port).Done();
}

void toJson(Json& j, const ProxiesConfig& v) {
  json::ObjectWriter(j).PutOmitEmpty("socks", v.Socks);
}

Result<void> fromJson(const Json& j, ProxiesConfig& v) {
  return json::ObjectReader(j).Get("socks", v.Socks).Done();
}

void toJson(Json& j, const GatewayConfig& v) {
  json::ObjectWriter(j).PutOmitEmpty("http", v.Http).PutOmitEmpty("tls", v.Tls);
}

Result<void> fromJson(const Json& j, GatewayConfig& v) {
  return json::ObjectReader(j).Get("http", v.Http).Get("tls", v.Tls).Done();
}

void toJson(Json& j, const ReconnectionOpts& v) {
  json::ObjectWriter(j).PutOmitEmpty("interval", v.Interval).PutOmitEmpty("attempts", v.Attempts);
}

Result<void> fromJson(const Json& j, ReconnectionOpts& v) {
  return json::ObjectReader(j).Get("interval", v.Interval).Get("attempts", v.Attempts).Done();
}

// A key must be spelled alike here and in fromJson: a merging save decodes the record and encodes
// it again, so both directions have to know it.
void toJson(Json& j, const Configuration& c) {
  // The rule that start adds for the hostname lives in memory only.
  std::vector<std::shared_ptr<hubs::HttpService>> https;
  https.reserve(c.Https.size());
  // Compared by pointer, not by domain: once UpdateHttpRule puts another object in its place, that
  // rule is written to the file.
  for (const auto& rule : c.Https)
    if (rule != c.DefaultRule) https.push_back(rule);
  json::ObjectWriter(j)
      .PutOmitEmpty("version", c.Version)
      .PutOmitEmpty("debug", c.Debug)
      .PutOmitEmpty("unmanaged", c.Unmanaged)
      .PutOmitEmpty("testing", c.Testing)
      .PutOmitEmpty("key", c.Key)
      .PutOmitEmpty("hostname", c.Hostname)
      .PutOmitEmpty("quelt", c.Quelt)
      .PutOmitEmpty("serverKey", c.ServerKey)
      .PutOmitEmpty("serverHost", c.ServerHost)
      .PutOmitEmpty("doh", c.DoH)
      .PutOmitEmpty("roaming", c.Roaming)
      .PutOmitEmpty("update", c.Update)
      .PutOmitEmpty("monitor", c.Monitor)
      .PutOmitEmpty("proxies", c.Proxies)
      .PutOmitEmpty("gateway", c.Gateway)
      .PutOmitEmpty("reconnection", c.Reconnection)
      .PutOmitEmpty("https", https)
      .PutOmitEmpty("ports", c.Ports)
      .PutOmitEmpty("portmaps", c.PortMaps);
}

Result<void> fromJson(const Json& j, Configuration& c) {
  return json::ObjectReader(j)
      .Get("version", c.Version)
      .Get("debug", c.Debug)
      .Get("unmanaged", c.Unmanaged)
      .Get("testing", c.Testing)
      .Get("key", c.Key)
      .Get("hostname", c.Hostname)
      .Get("quelt", c.Quelt)
      .Get("serverKey", c.ServerKey)
      .Get("serverHost", c.ServerHost)
      .Get("doh", c.DoH)
      .Get("roaming", c.Roaming)
      .Get("update", c.Update)
      .Get("monitor", c.Monitor)
      .Get("proxies", c.Proxies)
      .Get("gateway", c.Gateway)
      .Get("reconnection", c.Reconnection)
      .Get("https", c.Https)
      .Get("ports", c.Ports)
      .Get("portmaps", c.PortMaps)
      .Done();
}

Result<platform::FileLock> LockConfigurationEdits(const std::filesystem::path& configPath) {
  std::filesystem::path lock = configPath;
  lock += ".lock";
  return platform::FileLock::Acquire(
      lock, kEditLockByte, kEditLockWait, [&](const std::string& holder) {
        const std::string note =
            platform::Sprintf("Waiting for the edit lock %s held by %s (at most %d s)...",
                              lock.string(), holder, static_cast<int>(kEditLockWait.count()));
        // Goes to standard error, which keeps the note out of a command's regular output.
        std::cerr << note << "\n" << std::flush;
        trace::Warnf("%s", note);
      });
}

// Copies the path under the mutex, releases it to wait for the edit lock, then takes it again, so
// that a slow writer elsewhere does not block threads that need the record. The change runs with
// both locks held and must not take either itself. If the save fails, the change remains in
// memory.
Result<void> SaveConfiguration(const std::function<void(Configuration&)>& change) {
  std::string path;
  {
    std::lock_guard lock(configurationMutex());
    path = configuration().ConfigPath;
  }
  if (path.empty()) return Error("invalid (zero-length) path value to configuration");
  auto editLock = LockConfigurationEdits(path);
  if (!editLock) return editLock.error();
  std::lock_guard lock(configurationMutex());
  if (change) change(configuration());
  return configuration().SaveLocked(*editLock);
}

// Call this when the record matches the file. Changes made earlier become part of the base, so the
// next merge no longer sees them as this writer's.
void Configuration::MarkStored() const {
  Stored = std::make_shared<const Json>(json::ToJson(*this));
  Replaced.clear();
}

Result<void> Configuration::Save() const {
  if (ConfigPath.empty()) return Error("invalid (zero-length) path value to configuration");
  auto lock = LockConfigurationEdits(ConfigPath);
  if (!lock) return lock.error();
  return SaveLocked(*lock);
}

// The lock argument is not used; it makes callers show that they hold the edit lock from before
// the file is read until it is written.
Result<void> Configuration::SaveLocked(const platform::FileLock&) const {
  if (ConfigPath.empty()) return Error("invalid (zero-length) path value to configuration");
  Json mine = json::ToJson(*this);
  Json out = mine;
  std::error_code ec;
  // With no base or no file there is nothing to merge, and the record is written whole.
  if (Stored && std::filesystem::exists(ConfigPath, ec)) {
    // The file as it is now, read the way this record reads it, so that only real changes show.
    Configuration current;
    // A file that cannot be decoded fails the save and is left as it was, not overwritten.
    if (auto r = json::DecodeFile(ConfigPath, current); !r) return r.error();
    // Read back into a record, the merge is written in the file's own key order.
    Configuration merged;
    if (auto r =
            fromJson(MergeConfigChanges(*Stored, mine, json::ToJson(current), Replaced), merged);
        !r)
      return r.error();
    out = json::ToJson(merged);
  }
  platform::RemoveStaleTemporaries(ConfigPath);
  if (auto r = json::WriteFile(ConfigPath, out, true); !r) return r.error();
  // The base becomes this record, not the merged result. Say another writer added port 443 and
  // this record holds only 80: with 443 in the base, the next save would take its absence here for
  // a removal and delete it from the file.
  Stored = std::make_shared<const Json>(std::move(mine));
  Replaced.clear();
  trace::Debug("saved configuration file");
  return platform::ok();
}

// An unmanaged client needs only the server's key and host. Values are tested for being non-empty,
// not for their form.
bool Configuration::IsValid() const {
  return !ServerKey.empty() && !ServerHost.empty() &&
         (Unmanaged || (!Key.empty() && !Hostname.empty()));
}

// A stored update alone does not change the answer; IsUpdated must be set too. Testing Update as
// well guards the access once the entry has been removed.
std::string Configuration::RuntimeVersion() const {
  if (IsUpdated && Update) return Update->Version;
  return Version;
}

// Only the stored side is lower-cased, so the caller must pass the domain in lower case. The
// result is the live entry, and changes through it alter the record.
std::shared_ptr<hubs::HttpService> Configuration::GetHttpRule(std::string_view domain) const {
  for (const auto& r : Https)
    if (r && lower(r->Domain) == domain) return r;
  return nullptr;
}

bool Configuration::UpdateHttpRule(std::shared_ptr<hubs::HttpService> rule) {
  if (!rule) return false;
  // Copied because the rule is moved away below while the comparison still needs its domain.
  const std::string domain = rule->Domain;
  Replaced["https"].insert(ConfigEntryName(domain));
  replaceOrAppend(Https, std::move(rule),
                  [&](const hubs::HttpService& e) { return e.Domain == domain; });
  return true;
}

void Configuration::SetHttpRule(std::shared_ptr<hubs::HttpService> rule) {
  UpdateHttpRule(std::move(rule));
}

// The name is noted even if no entry matches: the result is then false, yet the next save also
// drops a rule for this domain that only the file holds.
bool Configuration::RemoveHttpRule(const std::shared_ptr<hubs::HttpService>& rule) {
  if (!rule) return false;
  const std::string domain = lower(rule->Domain);
  Replaced["https"].insert(ConfigEntryName(domain));
  return removeAll(Https, [&](const hubs::HttpService& e) { return lower(e.Domain) == domain; });
}

bool Configuration::UpdatePortRule(std::shared_ptr<hubs::PortService> rule) {
  if (!rule) return false;
  const auto port = rule->Port;
  Replaced["ports"].insert(ConfigEntryName(port));
  replaceOrAppend(Ports, std::move(rule),
                  [&](const hubs::PortService& e) { return e.Port == port; });
  return true;
}

void Configuration::SetPort(std::shared_ptr<hubs::PortService> rule) {
  UpdatePortRule(std::move(rule));
}

bool Configuration::RemovePort(const std::shared_ptr<hubs::PortService>& rule) {
  if (!rule) return false;
  // Copied first, as the argument may refer to an element of the very list being rebuilt.
  const auto port = rule->Port;
  Replaced["ports"].insert(ConfigEntryName(port));
  return removeAll(Ports, [&](const hubs::PortService& e) { return e.Port == port; });
}

// Clears the first entry with this port in place, so other holders of the pointer see it too.
// Noting the port makes the file take the cleared entry whole; a merge by fields would keep
// firewall entries that another writer added.
bool Configuration::ResetPortRule(const std::shared_ptr<hubs::PortService>& rule) {
  if (!rule) return false;
  for (auto& e : Ports) {
    if (!e || e->Port != rule->Port) continue;
    e->Destination.clear();
    e->DstPort = 0;
    e->Firewall.clear();
    Replaced["ports"].insert(ConfigEntryName(e->Port));
    return true;
  }
  return false;
}

// Appends even if the port is already mapped, unlike UpdatePortMapping, which replaces the first
// map with that port.
void Configuration::SetPortMapping(std::shared_ptr<hubs::PortMap> map) {
  if (!map) return;
  Replaced["portmaps"].insert(ConfigEntryName(map->ListenPort));
  PortMaps.push_back(std::move(map));
}

bool Configuration::UpdatePortMapping(std::shared_ptr<hubs::PortMap> map) {
  if (!map) return false;
  const auto port = map->ListenPort;
  Replaced["portmaps"].insert(ConfigEntryName(port));
  replaceOrAppend(PortMaps, std::move(map),
                  [&](const hubs::PortMap& e) { return e.ListenPort == port; });
  return true;
}

bool Configuration::RemovePortMapping(const std::shared_ptr<hubs::PortMap>& map) {
  if (!map) return false;
  const auto port = map->ListenPort;
  Replaced["portmaps"].insert(ConfigEntryName(port));
  // Matches by port alone, so maps that share the port go together, whatever their transport.
  return removeAll(PortMaps, [&](const hubs::PortMap& e) { return e.ListenPort == port; });
}

// Created on first use and shared by all callers; hold configurationMutex() while using the
// reference.
Configuration& configuration() {
  static Configuration record;
  return record;
}

std::mutex& configurationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Assigns into the same object, so references stay valid. Stored and Replaced are reset as well,
// and the mutex is left to the caller.
void resetConfiguration() {
  configuration() = Configuration{};
}

}  // namespace quelt
