#include "quelt/commands/session_extras.h"

namespace quelt::commands {

Result<std::shared_ptr<Gateway>> initGateway(const GatewayConfig&,
                                             const std::shared_ptr<tunnel::ConnPool>&) {
  return std::shared_ptr<Gateway>();
}

void startPortMaps(const std::shared_ptr<tunnel::ConnPool>&) {}

void shutdownPortMaps() {}

void setCertStaging(bool) {}

std::optional<vadrel::encoding::json::Time> availableCertExpiry(const std::string&) {
  return std::nullopt;
}

}  // namespace quelt::commands
