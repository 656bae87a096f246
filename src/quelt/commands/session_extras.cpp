#include "quelt/commands/session_extras.h"

#include "quelt/modules/portmap/portmap.h"
#include "quelt/modules/resolver/gateway.h"

namespace quelt::commands {

namespace {

class RunningGateway final : public Gateway {
 public:
  explicit RunningGateway(std::shared_ptr<resolver::GatewayResolver> g) : g_(std::move(g)) {}
  void Release() override { (void)g_->Release(); }

 private:
  std::shared_ptr<resolver::GatewayResolver> g_;
};

}  // namespace

Result<std::shared_ptr<Gateway>> initGateway(const GatewayConfig& ports,
                                             const std::shared_ptr<tunnel::ConnPool>& pool,
                                             const boost::asio::any_io_executor& executor) {
  auto gateway = std::make_shared<resolver::GatewayResolver>();
  if (auto started = gateway->Init(ports.Http, ports.Tls, pool, executor); !started) {
    (void)gateway->Release();
    return started.error();
  }
  return std::shared_ptr<Gateway>(std::make_shared<RunningGateway>(std::move(gateway)));
}

void startPortMaps(const std::shared_ptr<tunnel::ConnPool>& pool,
                   const boost::asio::any_io_executor& executor) {
  portmap::Start(pool, executor);
}

void shutdownPortMaps() {
  portmap::Shutdown();
}

void setCertStaging(bool) {}

std::optional<vadrel::encoding::json::Time> availableCertExpiry(const std::string&) {
  return std::nullopt;
}

}  // namespace quelt::commands
