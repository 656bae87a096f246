// Console input of the interactive set-up: one line from standard input, and a password read
// without echo when standard input is a terminal.
#pragma once

#include <string>

#include "platform/error.h"

namespace quelt::platform::console {

// One line without its line break; the end of input before any character is the error "EOF".
Result<std::string> ReadLine();

// As ReadLine, with the terminal's echo off while the line is typed; nothing is echoed and no
// line break is written after it. An interrupt while typing restores the echo first.
Result<std::string> ReadPassword();

}  // namespace quelt::platform::console
