/*
 * Sets SIGPIPE's disposition to SIG_IGN through sigaction, with no flags and an empty mask.
 */
#include "platform/signals/broken_pipe.h"

#include <csignal>

namespace quelt::platform::signals {

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace quelt::platform::signals
