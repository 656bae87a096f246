// Absolute http/https URLs as the client dials them: where to connect, what to send as Host and
// as the request target.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform::http {

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case name or IP literal without brackets
  uint16_t port = 0;
  bool tls = false;

  // host[:port] for the Host header; the scheme's default port is left out.
  std::string hostHeader() const;
  // host:port for dialling and connection reuse.
  std::string authority() const;
  bool operator==(const Endpoint&) const = default;
};

// An absolute http or https URL with a host.
Result<boost::urls::url> ParseURL(std::string_view text);

Result<Endpoint> EndpointOf(const boost::urls::url_view& url);

// origin-form: path and query, "/" for an empty path.
std::string RequestTarget(const boost::urls::url_view& url);

// The URL without user information and fragment, as sent to a proxy and shown in errors.
std::string Redacted(const boost::urls::url_view& url);

}  // namespace quelt::platform::http
