// Errors of file-system calls in the system's words: "<op> <path>: <reason>" with the reason in
// lower case ("open /x/config.json: no such file or directory"), keeping the errno as the code.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform {

Error PathError(std::string_view op, const std::filesystem::path& path, int err);

// The reason text alone for an errno, in lower case ("permission denied").
std::string ErrnoText(int err);

}  // namespace quelt::platform
