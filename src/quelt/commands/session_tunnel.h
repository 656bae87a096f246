// The traffic engine of one tunnel session as the run loop builds it: the root flow resolver over
// the configured rules, with the management API's flow registered on it. The pool hands every
// inbound flow to Root(); Release forgets the session's flows.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "tunnel/resolver.h"

namespace quelt::commands {

class SessionTunnel {
 public:
  // The rules' in-process servers run on `executor`.
  static std::shared_ptr<SessionTunnel> New(boost::asio::any_io_executor executor);
  virtual ~SessionTunnel() = default;

  // Registers every rule's flows (rules are shared with the configuration).
  virtual void Init(const std::vector<std::shared_ptr<hubs::PortService>>& ports,
                    const std::vector<std::shared_ptr<hubs::HttpService>>& https) = 0;
  // Makes the management API over this session and registers it under the API's flow.
  virtual void AddManagementAPI() = 0;
  virtual std::shared_ptr<tunnel::Resolver> Root() const = 0;
  virtual void Release() = 0;
};

}  // namespace quelt::commands
