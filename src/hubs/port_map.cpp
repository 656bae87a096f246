/*
 * Converts port maps and their cache options to and from JSON, with the same keys in both
 * directions.
 */
#include "hubs/port_map.h"

namespace quelt::hubs {

namespace json = vadrel::encoding::json;

// A zero limit is left out, so the output does not tell zero from unset.
void toJson(Json& j, const CacheOpts& c) {
  json::ObjectWriter(j)
      .PutOmitEmpty("maxAge", c.MaxAge)
      .PutOmitEmpty("maxLen", c.MaxLen)
      .PutOmitEmpty("maxNumber", c.MaxNumber)
      .PutOmitEmpty("maxCapacity", c.MaxCapacity);
}

Result<void> fromJson(const Json& j, CacheOpts& c) {
  return json::ObjectReader(j)
      .Get("maxAge", c.MaxAge)
      .Get("maxLen", c.MaxLen)
      .Get("maxNumber", c.MaxNumber)
      .Get("maxCapacity", c.MaxCapacity)
      .Done();
}

// The key "port" holds ListenPort, the local side, while "dstPort" is the remote one. The first
// four keys are written even when empty, the last three just when set.
void toJson(Json& j, const PortMap& m) {
  json::ObjectWriter(j)
      .Put("port", m.ListenPort)
      .Put("dstPort", m.DstPort)
      .Put("destination", m.Destination)
      .Put("transport", m.Transport)
      .PutOmitEmpty("label", m.Label)
      .PutOmitEmpty("http", m.Http)
      .PutOmitEmpty("cache", m.Cache);
}

Result<void> fromJson(const Json& j, PortMap& m) {
  return json::ObjectReader(j)
      .Get("port", m.ListenPort)
      .Get("dstPort", m.DstPort)
      .Get("destination", m.Destination)
      .Get("transport", m.Transport)
      .Get("label", m.Label)
      .Get("http", m.Http)
      .Get("cache", m.Cache)
      .Done();
}

}  // namespace quelt::hubs
