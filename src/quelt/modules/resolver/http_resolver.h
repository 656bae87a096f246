// The resolver of a rule's plain-HTTP flow: requests reach the rule's chain through a path
// router, which answers unclean paths with a redirect to the clean one.
#pragma once

#include <memory>

#include "quelt/modules/resolver/rule_resolver.h"

namespace quelt::resolver {

class Http final : public RuleResolver {
 public:
  Http(const boost::asio::any_io_executor& executor, std::shared_ptr<hubs::HttpService> service);
};

// Starts the rule's HTTP server; never fails.
std::shared_ptr<Http> newHttpResolver(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<hubs::HttpService> service);

}  // namespace quelt::resolver
