// Builds a rule's handler chain from its settings, in the one order every rule follows.
#pragma once

#include <memory>

#include "hubs/http_service.h"
#include "quelt/modules/relay/chain.h"
#include "quelt/modules/resolver/listener.h"

namespace quelt::resolver {

// Appends the rule's steps to `chain`; `queue` is the rule server's plain entry, through which
// captured requests can be replayed.
void setupHttpChain(const std::shared_ptr<hubs::HttpService>& rule, relay::Chain& chain,
                    const std::shared_ptr<Listener>& queue);

}  // namespace quelt::resolver
