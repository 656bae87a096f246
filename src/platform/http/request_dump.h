// A request in HTTP/1.1 form for debug logs: request line, Host and headers. Credentials
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie) are hidden, the body is never read
// (a posted form may hold a password): only its length and type are named, and the text is
// capped, so a dump never carries a secret or floods the log.
#pragma once

#include <string>

#include "platform/http/request.h"

namespace quelt::platform::http {

inline constexpr std::size_t kDumpCap = 4096;

std::string DumpRequest(const Request& r, std::size_t cap = kDumpCap);

}  // namespace quelt::platform::http
