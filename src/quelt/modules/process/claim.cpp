#include "quelt/modules/process/claim.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "platform/format.h"
#include "quelt/configuration.h"
#include "quelt/modules/process/instance_guard.h"
#include "quelt/modules/process/instance_lock.h"

namespace quelt::process {
namespace {

std::mutex heldMutex;
std::optional<InstanceLock> held;  // for the life of the process

Error lockFailure(const Error& cause) {
  return Error::wrap(
      platform::Sprintf("could not create local listener to lock tunnel - %s", cause.text()),
      cause);
}

}  // namespace

boost::asio::awaitable<Result<Claim>> ClaimInstance() {
  auto running = co_await CheckWithWait();
  if (!running) co_return running.error();
  if (*running) co_return Claim::AlreadyRunning;

  std::string configPath;
  {
    std::lock_guard lock(configurationMutex());
    configPath = configuration().ConfigPath;
  }
  {
    std::lock_guard lock(heldMutex);
    if (!held) {
      auto taken = InstanceLock::TryAcquire(configPath);
      if (!taken) co_return lockFailure(taken.error());
      if (!*taken) co_return Claim::AlreadyRunning;
      held = std::move(**taken);
    }
  }

  if (auto r = Acquire(co_await boost::asio::this_coro::executor); !r)
    co_return lockFailure(r.error());
  co_return Claim::Acquired;
}

}  // namespace quelt::process
