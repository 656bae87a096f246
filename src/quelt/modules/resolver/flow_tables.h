// The process-wide tables from flow id to the resolver that serves it, shared by every root
// resolver and by the local gateway. One lock guards both; it is never held while a resolver
// runs or while a forgotten resolver shuts its server down.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "platform/error.h"
#include "tunnel/flow.h"
#include "tunnel/resolver.h"

namespace quelt::resolver {

struct serviceTuple {
  std::shared_ptr<tunnel::Resolver> resolver;
  std::shared_ptr<hubs::HttpService> hs;  // the HTTP rule of the flow, or none
  std::shared_ptr<hubs::PortService> ps;  // never filled
  tunnel::Flow f;
};

// Registers `resolver` and a tuple under the flow's id, replacing an earlier registration; with
// no resolver only the tuple is entered. The port rule is not stored.
void addToFlows(const tunnel::Flow& flow, std::shared_ptr<tunnel::Resolver> resolver,
                std::shared_ptr<hubs::HttpService> hs, std::shared_ptr<hubs::PortService> ps);
// Forgets the flow's id in both tables; true when it had a resolver.
bool removeFromFlows(const tunnel::Flow& flow);
// Forgets the flows of every HTTP rule whose domain equals `domain` without regard to case,
// except those registered for `keep`; true when any had a resolver.
bool removeHttpRuleFlows(std::string_view domain, const hubs::HttpService* keep = nullptr);
// Forgets everything.
void releaseFlows();
// The resolver and tuple registered for a flow id: "no resolver for flow" without a resolver,
// "warning, no associated service tuple for flow" without a tuple.
Result<std::pair<std::shared_ptr<tunnel::Resolver>, serviceTuple>> resolverForFlow(
    std::uint64_t flowID);

}  // namespace quelt::resolver
