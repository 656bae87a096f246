// A TCP port rule: a public port that the server allocated for the tunnel, relayed to a local
// host and port, with the firewall rules the server applies.
#pragma once

#include <cstdint>
#include <string>

#include "hubs/fw_rule.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::hubs {

struct PortService {
  std::uint16_t Port = 0;
  std::string Destination;
  std::int32_t DstPort = 0;
  FwRuleList Firewall;
};

void toJson(Json& j, const PortService& s);
Result<void> fromJson(const Json& j, PortService& s);

}  // namespace quelt::hubs
