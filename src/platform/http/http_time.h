// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"); parsing also takes the two obsolete forms
// (RFC 850 and asctime), as servers must.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::platform::http {

using SysSeconds = std::chrono::sys_seconds;

std::string FormatHttpTime(SysSeconds t);
std::optional<SysSeconds> ParseHttpTime(std::string_view text);
SysSeconds NowSeconds();

}  // namespace quelt::platform::http
