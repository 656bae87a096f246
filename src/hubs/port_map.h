// A port map: a local listening port joined through the tunnel to a remote destination. The
// "http" flag and the cache options are stored and sent to the server, not interpreted here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::hubs {

using vadrel::encoding::json::Json;

struct CacheOpts {
  std::int32_t MaxAge = 0;
  std::int32_t MaxLen = 0;
  std::int32_t MaxNumber = 0;
  std::int32_t MaxCapacity = 0;
};

void toJson(Json& j, const CacheOpts& c);
Result<void> fromJson(const Json& j, CacheOpts& c);

struct PortMap {
  std::int32_t ListenPort = 0;
  std::int32_t DstPort = 0;
  std::string Destination;
  std::string Transport;  // "tcp" or "udp"
  std::string Label;
  bool Http = false;
  std::optional<CacheOpts> Cache;
};

void toJson(Json& j, const PortMap& m);
Result<void> fromJson(const Json& j, PortMap& m);

}  // namespace quelt::hubs
