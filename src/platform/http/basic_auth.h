// HTTP basic credentials (RFC 7617) of a request's Authorization header.
#pragma once

#include <optional>
#include <string>

#include "platform/http/request.h"

namespace quelt::platform::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// None when the header is missing, is not "Basic <base64>", or has no colon.
std::optional<BasicCredentials> BasicAuth(const Request& r);

}  // namespace quelt::platform::http
