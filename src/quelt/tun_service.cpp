/*
 * Hands out one shared, logged-in hub client. GetTunService returns the stored client or copies
 * the settings, builds a client and logs in, publishing the client and its pool size only after
 * success. CloseTunService takes the same async lock, so a log-out and a log-in cannot overlap.
 */
#include "quelt/tun_service.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/async_mutex.h"
#include "platform/identity.h"
#include "quelt/configuration.h"

namespace quelt {

namespace asio = boost::asio;

namespace {

platform::AsyncMutex tunServiceMutex;
std::shared_ptr<hubs::Client> tunService;  // under tunServiceMutex
// Atomic because GetTunMaxPool reads it without taking tunServiceMutex.
std::atomic<std::int64_t> tunMaxPoolSize{0};

struct LoginSettings {
  std::string address;
  bool doh = false;
  std::string key;
  std::string version;
  bool updated = false;
};

// Returns copies, so the configuration mutex is released before the caller suspends in the network
// log-in.
LoginSettings loginSettings() {
  std::lock_guard lock(configurationMutex());
  const Configuration& c = configuration();
  return {std::string(c.Testing ? "http" : "https") + "://" + c.ServerHost, c.DoH, c.ServerKey,
          c.RuntimeVersion(), c.IsUpdated};
}

}  // namespace

asio::awaitable<TunService> GetTunService() {
  auto guard = co_await tunServiceMutex.Lock();
  if (tunService) co_return TunService{tunService, std::nullopt, std::nullopt};

  const LoginSettings settings = loginSettings();
  auto client = hubs::Client::NewClientWithAddr(settings.address, settings.doh);
  if (!client) co_return TunService{nullptr, std::nullopt, client.error()};

  auto login = co_await (*client)->Auth(settings.key, settings.version, std::string(platform::OS),
                                        std::string(platform::Arch), settings.updated);
  // tunService is still empty here, so the next call tries a fresh log-in.
  if (login.error) co_return TunService{nullptr, std::move(login.reply), std::move(login.error)};
  tunMaxPoolSize = login.reply->PoolSize;
  tunService = *client;
  co_return TunService{tunService, std::move(login.reply), std::nullopt};
}

std::int64_t GetTunMaxPool() {
  return tunMaxPoolSize;
}

asio::awaitable<void> CloseTunService() {
  auto guard = co_await tunServiceMutex.Lock();
  if (!tunService) co_return;
  (void)co_await tunService->Logout();
  // Cleared only after Logout has finished and with the lock still held: a waiting GetTunService
  // then finds no session and makes a new one.
  tunService.reset();
}

void ResetTunService() {
  tunService.reset();
  tunMaxPoolSize = 0;
}

}  // namespace quelt
