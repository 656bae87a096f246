// The console lines of a tunnel run and its outcome: every "Error: ..." line marks the run as
// failed, so a run that ends by itself after one exits with status 1.
#pragma once

#include <string>

namespace quelt::commands {

// Writes `text` followed by a line break, in one piece.
void printLine(const std::string& text);
// Writes `text` as it stands (it carries its own line breaks) and marks the run failed.
void printError(const std::string& text);
bool runFailed();

}  // namespace quelt::commands
