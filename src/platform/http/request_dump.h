// A request in HTTP/1.1 form for debug logs: request line, Host, headers and the start of the
// unread body. Credentials (Authorization, Proxy-Authorization, Cookie, Set-Cookie) are hidden
// and the text is capped, so a dump never carries a secret or floods the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/http/request.h"

namespace quelt::platform::http {

inline constexpr std::size_t kDumpCap = 4096;

// Reads at most what still fits under the cap from the body and puts it back in front of the
// body, so the request can still be served afterwards.
boost::asio::awaitable<Result<std::string>> DumpRequest(Request& r, std::size_t cap = kDumpCap);

}  // namespace quelt::platform::http
