// The stages of the pre-run pipeline that come with the set-up, self-update, policy and service
// client: each is called at its place in the pipeline and may end the process.
#pragma once

#include <string>
#include <vector>

#include "quelt/commands/command.h"

namespace quelt::commands {

// Step 3: no configuration file was found (configPath empty); may run the set-up.
void setupOnDemand(Command& cmd, const std::vector<std::string>& args);
// Step 6: hand the command over to a newer stored client.
void handOverUpdate(Command& cmd);
// Step 8: load policy.json from the configuration folder.
void loadPolicy();
// Step 10: initialise the service client and ping the service (managed configuration only).
void connectService();

}  // namespace quelt::commands
