// A tunnel of an account as the service keeps it, with the client build that last ran it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferrovane/byte_size.h"
#include "ferrovane/services.h"
#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

struct Server;
struct User;

inline constexpr std::uint16_t TunnelInit = 1;
inline constexpr std::uint16_t TunnelOnline = 2;
inline constexpr std::uint16_t TunnelOffline = 3;
inline constexpr std::uint16_t TunnelShutdown = 4;
inline constexpr std::uint16_t TunnelDeleted = 5;

inline constexpr std::uint16_t HubOnline = 2;

// The client build a tunnel runs with, as it reported itself at log-in.
struct TunClient {
  std::string Version;
  std::string OS;
  std::string Arch;
};

struct Tunnel {
  UID ID;
  UID UserID;
  UID ServerID;
  Time Created;
  Time LastActive;
  std::uint16_t State = 0;
  std::uint16_t HubState = 0;
  std::int64_t Uptime = 0;  // seconds
  std::int64_t NumHttps = 0;
  std::int64_t NumPorts = 0;
  ferrovane::DataUsage Bandwidth;
  std::string Name;
  std::string Hostname;
  std::string Address;
  TunClient Client;
  // Joined in memory by the service's programs; never part of the JSON form.
  std::shared_ptr<ferrovane::User> User;
  std::vector<HttpService> Https;
  std::vector<PortService> Ports;
  std::shared_ptr<ferrovane::Server> Server;

  bool IsVisible() const { return State >= TunnelInit && State <= TunnelShutdown; }
  bool IsActive() const { return State >= TunnelInit && State <= TunnelOffline; }
  bool IsOnline() const { return HubState == HubOnline; }
  std::string UptimeString() const;
  // Active entries of Https and Ports together.
  std::size_t NumServices() const;
  // The distinct domain names of Https, in no fixed order.
  std::vector<std::string> DomainNames() const;
  // The monthly bytes of every Https and Ports entry.
  ByteSize DataUsage() const;
};

void toJson(Json& j, const TunClient& c);
Result<void> fromJson(const Json& j, TunClient& c);
void toJson(Json& j, const Tunnel& t);
Result<void> fromJson(const Json& j, Tunnel& t);

}  // namespace quelt::ferrovane
