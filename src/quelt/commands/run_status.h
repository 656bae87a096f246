// The console lines of a tunnel run and its outcome: every "Error: ..." line marks the run as
// failed, so a run that ends by itself after one exits with status 1. Once the run is stopping
// (a shutdown signal was taken), only the shutdown's own lines reach the console.
#pragma once

#include <string>

namespace quelt::commands {

// Writes `text` followed by a line break, in one piece.
void printLine(const std::string& text);
// Writes `text` as it stands (it carries its own line breaks).
void printText(const std::string& text);
// Writes `text` as it stands and marks the run failed.
void printError(const std::string& text);
bool runFailed();

// Marks the run stopping and writes `line` (with a line break) as the last line of the run's
// own output; false (nothing written) when it was already stopping.
bool stopRun(const std::string& line);
bool runStopping();

}  // namespace quelt::commands
