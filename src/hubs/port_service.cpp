/*
 * Converts TCP port rules to and from JSON; both directions must keep the same keys.
 */
#include "hubs/port_service.h"

namespace quelt::hubs {

namespace json = vadrel::encoding::json;

// An empty firewall list is left out, while ports and destination are written even when zero or
// empty.
void toJson(Json& j, const PortService& s) {
  json::ObjectWriter(j)
      .Put("port", s.Port)
      .Put("destination", s.Destination)
      .Put("dstPort", s.DstPort)
      .PutOmitEmpty("firewall", s.Firewall);
}

Result<void> fromJson(const Json& j, PortService& s) {
  return json::ObjectReader(j)
      .Get("port", s.Port)
      .Get("destination", s.Destination)
      .Get("dstPort", s.DstPort)
      .Get("firewall", s.Firewall)
      .Done();
}

}  // namespace quelt::hubs
