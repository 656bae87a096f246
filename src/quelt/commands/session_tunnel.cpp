#include "quelt/commands/session_tunnel.h"

#include "quelt/modules/api/api_resolver.h"
#include "quelt/modules/resolver/tunnel.h"

namespace quelt::commands {
namespace {

class RootSessionTunnel final : public SessionTunnel {
 public:
  explicit RootSessionTunnel(boost::asio::any_io_executor executor)
      : executor_(executor), root_(std::make_shared<resolver::Tunnel>(std::move(executor))) {}

  // A rule that cannot be served is logged by the root resolver; the others still run.
  void Init(const std::vector<std::shared_ptr<hubs::PortService>>& ports,
            const std::vector<std::shared_ptr<hubs::HttpService>>& https) override {
    (void)root_->Init(ports, https);
  }

  void AddManagementAPI() override {
    api_ = api::NewAPIResolver(executor_, root_);
    root_->Add(api_->Flow(), api_, nullptr, nullptr);
  }

  std::shared_ptr<tunnel::Resolver> Root() const override { return root_; }

  void Release() override {
    root_->Release();
    // The API's server would otherwise wait on its listener for the rest of the process.
    if (api_) api_->Close();
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<resolver::Tunnel> root_;
  std::shared_ptr<api::APIResolver> api_;
};

}  // namespace

std::shared_ptr<SessionTunnel> SessionTunnel::New(boost::asio::any_io_executor executor) {
  return std::make_shared<RootSessionTunnel>(std::move(executor));
}

}  // namespace quelt::commands
