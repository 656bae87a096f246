#include "quelt/commands/start_stages.h"

namespace quelt::commands {

// Nothing asks for it until the unattended set-up exists.
bool initAutoConfVars() {
  return false;
}

Result<void> autoConfigureTun() {
  return platform::ok();
}

// Nothing to check until the connectivity checks exist.
boost::asio::awaitable<Result<void>> checkDNSForLE() {
  co_return platform::ok();
}

}  // namespace quelt::commands
