/*
 * Adapts the gateway, port map and certificate modules to the few calls the run loop makes. The
 * gateway comes back as an object that the caller must hold and release, while port maps and
 * certificates are driven through free functions without a handle. Failures differ too: a gateway
 * that cannot start is returned as an error, but a port map that cannot start only costs a warning
 * line and the others go on.
 */
#include "quelt/commands/session_extras.h"

#include "platform/format.h"
#include "quelt/commands/run_status.h"
#include "quelt/modules/acme/acme.h"
#include "quelt/modules/portmap/portmap.h"
#include "quelt/modules/resolver/gateway.h"

namespace quelt::commands {

namespace {

class RunningGateway final : public Gateway {
 public:
  // Destroying the wrapper does not call Release; whoever holds the gateway must do so when the
  // session ends.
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
  // The table of port maps lists every map: one that got no listener says so on the console too.
  for (const auto& failed : portmap::Start(pool, executor))
    printLine(
        platform::Sprintf("Warning: port map for local port %d (%s to %s:%d) is not running - %s",
                          failed.map.ListenPort, failed.map.Transport, failed.map.Destination,
                          failed.map.DstPort, failed.error.text()));
}

void shutdownPortMaps() {
  portmap::Shutdown();
}

void setCertStaging(bool staging) {
  acme::SetStaging(staging);
}

boost::asio::awaitable<void> stopCertificates() {
  co_await acme::Stop();
}

// Gives nothing while no certificate is available and a time once there is one, so callers must
// tell "none" from the zero time. The domain is taken by value because the coroutine can outlive
// the caller's string.
boost::asio::awaitable<std::optional<vadrel::encoding::json::Time>> availableCertExpiry(
    std::string domain) {
  if (!acme::IsCertAvailable(domain)) co_return std::nullopt;
  auto expiry = co_await acme::GetCertExpiration(std::move(domain));
  // A certificate that no longer loads is still reported, with the zero time.
  if (!expiry) co_return vadrel::encoding::json::Time();
  co_return vadrel::encoding::json::Time::FromTimePoint(*expiry);
}

}  // namespace quelt::commands
