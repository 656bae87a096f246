// The root resolver of a tunnel session: the pool hands it every new inbound flow, and it passes
// the flow to the resolver registered for the flow's id in the process-wide tables. It also fills
// those tables from the configured rules and lets the management API change them at run time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "quelt/modules/api/tun_manager.h"
#include "tunnel/flow.h"
#include "tunnel/resolver.h"

namespace quelt::resolver {

using HttpRule = std::shared_ptr<hubs::HttpService>;
using PortRule = std::shared_ptr<hubs::PortService>;

class Tunnel final : public tunnel::Resolver, public api::TunManager {
 public:
  // The rules' in-process servers run on `executor`.
  explicit Tunnel(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Registers every rule. A rule whose HTTPS resolver cannot be made is logged and left with its
  // plain-HTTP flow only; the others are registered all the same, and the first failure is
  // returned.
  Result<void> Init(const std::vector<PortRule>& ports, const std::vector<HttpRule>& https);
  void Add(const tunnel::Flow& flow, std::shared_ptr<tunnel::Resolver> resolver, HttpRule hs,
           PortRule ps);
  bool Remove(const tunnel::Flow& flow);
  // Forgets every registration; the forgotten resolvers stop their servers.
  void Release();

  boost::asio::awaitable<Result<void>> Resolve(std::uint64_t flowID,
                                               std::shared_ptr<tunnel::Conn> conn) override;

  Result<void> AcceptHttp(const HttpRule& rule) override;
  Result<void> AcceptPort(const PortRule& rule) override;
  Result<void> RemoveHttp(const HttpRule& rule) override;
  Result<void> RemovePort(const PortRule& rule) override;
  Result<void> UpdateHttp(const HttpRule& rule) override;
  Result<void> UpdatePort(const PortRule& rule) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace quelt::resolver
