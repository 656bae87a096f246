/*
 * Builds the list afresh on each call, querying SIGHUP's disposition through a null new action
 * without changing it.
 */
#include "platform/signals/shutdown.h"

#include <csignal>

namespace quelt::platform::signals {

std::vector<int> ShutdownSignals() {
  std::vector<int> sigs{SIGINT, SIGTERM};
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
    sigs.push_back(SIGHUP);
  return sigs;
}

}  // namespace quelt::platform::signals
