// The signals that ask a running tunnel to shut down gracefully: interrupt, termination, and the
// hang-up of its terminal (a closed terminal gets the same log-out as Ctrl-C), unless the process
// was started to ignore hang-ups (nohup), which it then keeps doing.
#pragma once

#include <vector>

namespace quelt::platform::signals {

std::vector<int> ShutdownSignals();

}  // namespace quelt::platform::signals
