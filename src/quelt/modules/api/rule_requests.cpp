#include "quelt/modules/api/rule_requests.h"

#include "platform/blocking.h"
#include "quelt/configuration.h"

namespace quelt::api {

platform::AsyncMutex& ruleRequestLock() {
  static platform::AsyncMutex lock;
  return lock;
}

boost::asio::awaitable<Result<void>> saveConfiguration() {
  co_return co_await platform::RunBlocking([] { return SaveConfiguration(); });
}

hubs::BasicResponse failed(std::string error, std::string message) {
  hubs::BasicResponse reply;
  reply.Error = std::move(error);
  reply.Message = std::move(message);
  return reply;
}

}  // namespace quelt::api
