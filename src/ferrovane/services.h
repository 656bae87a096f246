// The service's accounting records of a tunnel's rules and connections; not the rule records of
// the configuration, which bear the same names in quelt::hubs.
#pragma once

#include <cstdint>
#include <string>

#include "ferrovane/byte_size.h"
#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Time;

inline constexpr std::uint16_t ProtocolTCP = 1;
inline constexpr std::uint16_t ProtocolUDP = 2;

inline constexpr std::uint16_t ServiceHTTP = 1;
inline constexpr std::uint16_t ServicePort = 2;

struct HttpService {
  UID ID;
  UID UserID;
  UID TunnelID;
  bool Active = false;
  bool Available = false;
  bool Secure = false;
  std::string DomainName;
  DataUsage Bandwidth;
};

struct PortService {
  UID ID;
  UID UserID;
  UID TunnelID;
  bool Active = false;
  bool Available = false;
  std::uint16_t Protocol = 0;
  std::int64_t Port = 0;
  DataUsage Bandwidth;
  std::string Label;
  std::int64_t DestPort = 0;
};

struct ConnMetric {
  UID ID;
  UID TunnelID;
  UID ServiceID;
  std::uint16_t Service = 0;
  std::string Address;
  std::uint64_t Bandwidth = 0;
  Time Established;
  Time Closed;
  std::string ServerName;
  std::uint16_t Port = 0;

  // The byte-size text of Bandwidth.
  std::string DataUsage() const { return ByteSize(Bandwidth).String(); }
};

void toJson(Json& j, const HttpService& s);
Result<void> fromJson(const Json& j, HttpService& s);
void toJson(Json& j, const PortService& s);
Result<void> fromJson(const Json& j, PortService& s);
void toJson(Json& j, const ConnMetric& m);
Result<void> fromJson(const Json& j, ConnMetric& m);

}  // namespace quelt::ferrovane
