/*
 * Gives servers and their reported state a JSON form and readable text. A server's field list
 * includes its CurrentState, which has a list of its own, so one server document nests the other.
 * The text methods only read the record, and the two uptimes they format use different units.
 */
#include "ferrovane/server.h"

#include "ferrovane/record_fields.h"
#include "ferrovane/uptime.h"
#include "platform/format.h"

namespace quelt::ferrovane {
namespace {

// The key names are those of the JSON documents; renaming one here changes both what is written
// and what is read.
constexpr auto serverStateFields = [](auto& io, auto& s) {
  io("ServerID", s.ServerID)("Errors", s.Errors)("Timestamp", s.Timestamp)("Uptime", s.Uptime)(
      "NumTunnels", s.NumTunnels)("NumConnections", s.NumConnections)(
      "OnlineTunnels", s.OnlineTunnels)("Http", s.Http)("Tcp", s.Tcp);
};

constexpr auto serverFields = [](auto& io, auto& s) {
  io("ID", s.ID)("Created", s.Created)("LastUpdate", s.LastUpdate)("Type", s.Type)(
      "State", s.State)("Bandwidth", s.Bandwidth)("Uptime", s.Uptime)("Hostname", s.Hostname)(
      "Address", s.Address)("AddressV6", s.AddressV6)("Provider", s.Provider)("Region", s.Region)(
      "DataCenter", s.DataCenter)("Version", s.Version)("NumTunnels", s.NumTunnels)(
      "MaxTunnels", s.MaxTunnels)("Usage", s.Usage)("NumTokens", s.NumTokens)("CurrentState",
                                                                              s.CurrentState);
};

}  // namespace

std::string ServerState::UptimeHours() const {
  // The LL suffix makes the product 64-bit; 3600000000000 would overflow a 32-bit int.
  constexpr std::int64_t nanosPerHour = 3600LL * 1000 * 1000 * 1000;
  // Integer division drops the part hour: 5400000000000 nanoseconds, an hour and a half, gives "1
  // hours".
  return platform::Sprintf("%d hours", Uptime / nanosPerHour);
}

std::string Server::UptimeString() const {
  // This field counts seconds, unlike ServerState's, so the two values can't be swapped without
  // conversion.
  return UptimeText(Uptime);
}

std::string Server::UsageString() const {
  switch (Usage) {
    case UsageFree:
      return "Free";
    case UsagePaid:
      return "Paid";
    case UsageMixed:
      return "Mixed";
    case UsageDebug:
      return "Debug";
    // Also covers 0, the value of a record whose Usage was not set.
    default:
      return "Unknown";
  }
}

std::string Server::String() const {
  return platform::Sprintf(
      "\nID: %s\nHostname: %s\nAddress: %s\nAddress (v6): %s\nProvider: %s\nRegion: %s\n",
      ID.String(), Hostname, Address, AddressV6, Provider, Region);
}

void toJson(Json& j, const ServerState& s) {
  WriteRecord(j, s, serverStateFields);
}
Result<void> fromJson(const Json& j, ServerState& s) {
  return ReadRecord(j, s, serverStateFields);
}
void toJson(Json& j, const Server& s) {
  WriteRecord(j, s, serverFields);
}
Result<void> fromJson(const Json& j, Server& s) {
  return ReadRecord(j, s, serverFields);
}

}  // namespace quelt::ferrovane
