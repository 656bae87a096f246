#include "quelt/commands/session_tunnel.h"

namespace quelt::commands {
namespace {

// Until the flow-dispatch package exists every inbound flow is dropped.
class NullSessionTunnel final : public SessionTunnel {
 public:
  void Init(const std::vector<std::shared_ptr<hubs::PortService>>&,
            const std::vector<std::shared_ptr<hubs::HttpService>>&) override {}
  void AddManagementAPI() override {}
  std::shared_ptr<tunnel::Resolver> Root() const override { return root_; }
  void Release() override {}

 private:
  std::shared_ptr<tunnel::Resolver> root_ = std::make_shared<tunnel::NullResolver>();
};

}  // namespace

std::shared_ptr<SessionTunnel> SessionTunnel::New(boost::asio::any_io_executor) {
  return std::make_shared<NullSessionTunnel>();
}

}  // namespace quelt::commands
