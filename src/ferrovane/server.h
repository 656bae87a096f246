// An edge server of the service as the web API lists it, with its last reported state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferrovane/byte_size.h"
#include "ferrovane/services.h"
#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

inline constexpr std::uint16_t ServerManaged = 1;
inline constexpr std::uint16_t ServerUnmanaged = 2;

inline constexpr std::uint16_t ServerInit = 1;
inline constexpr std::uint16_t ServerStarting = 2;
inline constexpr std::uint16_t ServerUp = 3;
inline constexpr std::uint16_t ServerMaint = 4;
inline constexpr std::uint16_t ServerStopping = 5;
inline constexpr std::uint16_t ServerMissing = 6;
inline constexpr std::uint16_t ServerShutdown = 7;
inline constexpr std::uint16_t ServerTerminated = 8;

inline constexpr std::uint8_t UsageFree = 1;
inline constexpr std::uint8_t UsagePaid = 2;
inline constexpr std::uint8_t UsageMixed = 3;
inline constexpr std::uint8_t UsageDebug = 4;

struct ServerState {
  UID ServerID;
  std::vector<std::string> Errors;
  Time Timestamp;
  std::int64_t Uptime = 0;  // nanoseconds
  std::int64_t NumTunnels = 0;
  std::int64_t NumConnections = 0;
  std::vector<UID> OnlineTunnels;
  std::vector<HttpService> Http;
  std::vector<PortService> Tcp;

  // "%d hours": the whole hours of Uptime.
  std::string UptimeHours() const;
};

struct Server {
  UID ID;
  Time Created;
  Time LastUpdate;
  std::uint16_t Type = 0;
  std::uint16_t State = 0;
  DataUsage Bandwidth;
  std::int64_t Uptime = 0;  // seconds
  std::string Hostname;
  std::string Address;
  std::string AddressV6;
  std::string Provider;
  std::string Region;
  std::string DataCenter;
  std::string Version;
  std::int64_t NumTunnels = 0;
  std::int64_t MaxTunnels = 0;
  std::uint8_t Usage = 0;
  std::int64_t NumTokens = 0;
  ServerState CurrentState;

  bool IsActive() const { return State < ServerShutdown; }
  std::string UptimeString() const;
  // "Free", "Paid", "Mixed", "Debug", else "Unknown".
  std::string UsageString() const;
  // The identifier, host name, both addresses, provider and region, one labelled line each.
  std::string String() const;
};

void toJson(Json& j, const ServerState& s);
Result<void> fromJson(const Json& j, ServerState& s);
void toJson(Json& j, const Server& s);
Result<void> fromJson(const Json& j, Server& s);

}  // namespace quelt::ferrovane
