/*
 * Converts the accounting records of HTTP services, port services and connections to and from
 * JSON. Each record type has one field list, a generic lambda that chains key and member pairs
 * through io, and both directions run that same list through WriteRecord or ReadRecord. A key
 * therefore cannot differ between writing and reading, and a new member reaches the JSON only once
 * it is added to its list.
 */
#include "ferrovane/services.h"

#include "ferrovane/record_fields.h"

namespace quelt::ferrovane {
namespace {

constexpr auto httpServiceFields = [](auto& io, auto& s) {
  io("ID", s.ID)("UserID", s.UserID)("TunnelID", s.TunnelID)("Active", s.Active)(
      "Available", s.Available)("Secure", s.Secure)("DomainName", s.DomainName)("Bandwidth",
                                                                                s.Bandwidth);
};

// Keeps Port and DestPort under separate keys, and uses Protocol where the HTTP list has Secure
// and DomainName.
constexpr auto portServiceFields = [](auto& io, auto& s) {
  io("ID", s.ID)("UserID", s.UserID)("TunnelID", s.TunnelID)("Active", s.Active)(
      "Available", s.Available)("Protocol", s.Protocol)("Port", s.Port)("Bandwidth", s.Bandwidth)(
      "Label", s.Label)("DestPort", s.DestPort);
};

constexpr auto connMetricFields = [](auto& io, auto& m) {
  io("ID", m.ID)("TunnelID", m.TunnelID)("ServiceID", m.ServiceID)("Service", m.Service)(
      "Address", m.Address)("Bandwidth", m.Bandwidth)("Established", m.Established)(
      "Closed", m.Closed)("ServerName", m.ServerName)("Port", m.Port);
};

}  // namespace

void toJson(Json& j, const HttpService& s) {
  WriteRecord(j, s, httpServiceFields);
}
Result<void> fromJson(const Json& j, HttpService& s) {
  return ReadRecord(j, s, httpServiceFields);
}
void toJson(Json& j, const PortService& s) {
  WriteRecord(j, s, portServiceFields);
}
Result<void> fromJson(const Json& j, PortService& s) {
  return ReadRecord(j, s, portServiceFields);
}
void toJson(Json& j, const ConnMetric& m) {
  WriteRecord(j, m, connMetricFields);
}
Result<void> fromJson(const Json& j, ConnMetric& m) {
  return ReadRecord(j, m, connMetricFields);
}

}  // namespace quelt::ferrovane
