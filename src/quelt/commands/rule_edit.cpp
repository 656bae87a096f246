/*
 * Gives the rule-editing commands their shared endings, save and port readers. Errors go to
 * standard output and end the process with status 1, except that saveConfiguration returns its
 * error and leaves the ending to the caller.
 */
#include "quelt/commands/rule_edit.h"

#include <iostream>

#include "platform/format.h"
#include "platform/process/exit.h"

namespace quelt::commands {

void exitWithError(const std::string& text) {
  std::cout << text;
  platform::process::Exit(1);
}

Result<void> saveConfiguration(const std::function<void(Configuration&)>& change) {
  return SaveConfiguration(change);
}

void exitSaveFailed(const Error& error) {
  exitWithError("Error: " + error.text() + "\n");
}

void checkPortFlag(std::string_view flag, int value) {
  if (value < 0 || value > 65535)
    exitWithError(platform::Sprintf("Error: invalid port %d for --%s (1-65535)\n", value, flag));
}

int leadingInt(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Once the value is past 65535, further digits are read but not added, so the int cannot
    // overflow: "999999" stays at 99999.
    if (n <= 65535) n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace quelt::commands
