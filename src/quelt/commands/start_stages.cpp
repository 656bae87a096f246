#include "quelt/commands/start_stages.h"

namespace quelt::commands {

// Nothing to check until the connectivity checks exist.
boost::asio::awaitable<Result<void>> checkDNSForLE() {
  co_return platform::ok();
}

}  // namespace quelt::commands
