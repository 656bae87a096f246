// Steps shared by the commands that edit rules, the policy, port maps, proxies and the gateway:
// ending after an error line, saving the changed configuration, reading ports typed in, and
// refusing rule values that cannot work.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hubs/rule_values.h"
#include "platform/error.h"
#include "quelt/configuration.h"

namespace quelt::commands {

// Prints `text` as it stands and ends the process with status 1.
[[noreturn]] void exitWithError(const std::string& text);

// Applies `change` to the process-wide configuration and saves it, both under the configuration
// lock, so the file always holds what the record holds.
Result<void> saveConfiguration(const std::function<void(Configuration&)>& change = {});

// The reason of a failed save as an "Error: ..." line, then status 1: the change did not happen.
[[noreturn]] void exitSaveFailed(const Error& error);

// A port typed for --`flag`: 0 (which each command reads its own way) or 1..65535; anything else
// ends the process with an error line.
void checkPortFlag(std::string_view flag, int value);

// The decimal number that the leading digits of `text` spell; 0 without any. Values beyond any
// port are capped just above 65535 so they never wrap round into a valid one.
int leadingInt(std::string_view text);

// A rule whose values cannot work (hubs::CheckRuleValues) ends the process with its error line.
template <class Rule>
void refuseUnworkable(const Rule& rule) {
  if (auto checked = hubs::CheckRuleValues(rule); !checked)
    exitWithError("Error: " + checked.error().text() + "\n");
}

}  // namespace quelt::commands
