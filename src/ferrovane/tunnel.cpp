/*
 * Derives a tunnel's summary values and converts the tunnel and its client build to and from JSON.
 * The counts, domain names and data usage come from the joined Https and Ports lists, which the
 * JSON field list leaves out. A tunnel just read from JSON therefore needs those lists filled
 * before the derived values mean anything.
 */
#include "ferrovane/tunnel.h"

#include <algorithm>
#include <set>

#include "ferrovane/record_fields.h"
#include "ferrovane/uptime.h"

namespace quelt::ferrovane {
namespace {

constexpr auto tunClientFields = [](auto& io, auto& c) {
  io("Version", c.Version)("OS", c.OS)("Arch", c.Arch);
};

constexpr auto tunnelFields = [](auto& io, auto& t) {
  io("ID", t.ID)("UserID", t.UserID)("ServerID", t.ServerID)("Created", t.Created)(
      "LastActive", t.LastActive)("State", t.State)("HubState", t.HubState)("Uptime", t.Uptime)(
      "NumHttps", t.NumHttps)("NumPorts", t.NumPorts)("Bandwidth", t.Bandwidth)("Name", t.Name)(
      "Hostname", t.Hostname)("Address", t.Address)("Client", t.Client);
};

}  // namespace

std::string Tunnel::UptimeString() const {
  return UptimeText(Uptime);
}

// Counts the joined entries themselves and does not consult the NumHttps and NumPorts fields;
// empty lists give 0.
std::size_t Tunnel::NumServices() const {
  auto active = [](const auto& s) { return s.Active; };
  return static_cast<std::size_t>(std::count_if(Https.begin(), Https.end(), active) +
                                  std::count_if(Ports.begin(), Ports.end(), active));
}

// The set drops duplicates, so two services on one domain give one name.
std::vector<std::string> Tunnel::DomainNames() const {
  std::set<std::string> names;
  for (const auto& s : Https) names.insert(s.DomainName);
  return {names.begin(), names.end()};
}

// Inactive entries count too, unlike in NumServices.
ByteSize Tunnel::DataUsage() const {
  std::uint64_t total = 0;
  for (const auto& s : Https) total += s.Bandwidth.Monthly.Bytes();
  for (const auto& s : Ports) total += s.Bandwidth.Monthly.Bytes();
  return total;
}

void toJson(Json& j, const TunClient& c) {
  WriteRecord(j, c, tunClientFields);
}
Result<void> fromJson(const Json& j, TunClient& c) {
  return ReadRecord(j, c, tunClientFields);
}
void toJson(Json& j, const Tunnel& t) {
  WriteRecord(j, t, tunnelFields);
}
Result<void> fromJson(const Json& j, Tunnel& t) {
  return ReadRecord(j, t, tunnelFields);
}

}  // namespace quelt::ferrovane
