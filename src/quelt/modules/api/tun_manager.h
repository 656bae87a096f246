// What the management API may do to the running tunnel: add, change and remove rules in the
// flow tables, and resolve a flow for the health check. The root resolver implements it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "platform/error.h"

namespace quelt::tunnel {
class Conn;
}

namespace quelt::api {

class TunManager {
 public:
  virtual ~TunManager() = default;
  virtual Result<void> AcceptHttp(const std::shared_ptr<hubs::HttpService>& rule) = 0;
  virtual Result<void> AcceptPort(const std::shared_ptr<hubs::PortService>& rule) = 0;
  virtual Result<void> RemoveHttp(const std::shared_ptr<hubs::HttpService>& rule) = 0;
  virtual Result<void> RemovePort(const std::shared_ptr<hubs::PortService>& rule) = 0;
  virtual boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                                       std::shared_ptr<tunnel::Conn> conn) = 0;
  virtual Result<void> UpdateHttp(const std::shared_ptr<hubs::HttpService>& rule) = 0;
  virtual Result<void> UpdatePort(const std::shared_ptr<hubs::PortService>& rule) = 0;
};

}  // namespace quelt::api
