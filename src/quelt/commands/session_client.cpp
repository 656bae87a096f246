/*
 * Keeps one process-wide client pointer that is null until the first store, so readers must check
 * it.
 */
#include "quelt/commands/session_client.h"

#include <atomic>

namespace quelt::commands {
namespace {
std::atomic<std::shared_ptr<hubs::Client>> hc;
}

std::shared_ptr<hubs::Client> sessionClient() {
  return hc.load();
}

void setSessionClient(std::shared_ptr<hubs::Client> client) {
  hc.store(std::move(client));
}

}  // namespace quelt::commands
