#include "quelt/commands/prerun_stages.h"

namespace quelt::commands {

// Nothing to do until the configure command exists.
void setupOnDemand(Command&, const std::vector<std::string>&) {}

// Nothing to do until self-update stores clients.
void handOverUpdate(Command&) {}

// Nothing to do until the policy file is read.
void loadPolicy() {}

// Nothing to do until the service client exists.
void connectService() {}

}  // namespace quelt::commands
