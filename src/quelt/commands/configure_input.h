// Small helpers of the set-up's console questions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::commands {

// How many answers a menu takes before it gives up.
inline constexpr int maxInputTries = 5;

// The decimal number at the start of an answer (blanks around it allowed); none without one.
std::optional<int> parseSelection(std::string_view line);

// A file's whole content (for the backup copy).
Result<std::string> readWholeFile(const std::string& path);

}  // namespace quelt::commands
