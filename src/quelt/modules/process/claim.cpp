#include "quelt/modules/process/claim.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "platform/format.h"
#include "quelt/configuration.h"
#include "quelt/modules/process/instance_guard.h"
#include "quelt/modules/process/instance_lock.h"
#include "quelt/modules/trace/trace.h"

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
  // The monitor port is still asked first, but only the lock can tell a running instance from
  // some other program that now listens on the port recorded by an earlier run.
  auto answered = co_await CheckWithWait();
  if (!answered) co_return answered.error();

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
  if (*answered)
    trace::Info(
        "the recorded monitor port answers, but no instance holds the lock: taking a new port");

  if (auto r = Acquire(co_await boost::asio::this_coro::executor); !r)
    co_return lockFailure(r.error());
  co_return Claim::Acquired;
}

}  // namespace quelt::process
