// What a caller hands the HTTP client and gets back: method, URL, headers and body one way;
// status, headers and body the other. Plus the wire form of a request.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/url.h"

namespace quelt::platform::http {

using Headers = boost::beast::http::fields;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::string body;  // sent with its Content-Length whenever it is not empty
  // Overrides of the client's limits for this call.
  std::optional<std::chrono::steady_clock::duration> timeout;
  std::optional<std::size_t> maxBodySize;
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  // The first value of a header, empty when absent.
  std::string header(std::string_view name) const;
  // Every value of a header, in order (Set-Cookie comes several times).
  std::vector<std::string> headerValues(std::string_view name) const;
};

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

enum class TargetForm { Origin, Absolute };

// The request as it goes on the wire: Host, the caller's headers, the Cookie value (when not
// empty) and Content-Length. Methods and header names must be tokens and no value may hold CR,
// LF or NUL, so nothing a caller passes can split the message.
Result<WireRequest> BuildWireRequest(const ClientRequest& request, const boost::urls::url_view& url,
                                     const Endpoint& endpoint, TargetForm form,
                                     std::string_view cookieHeader);

// "Get", "Post": the method as error texts name the operation.
std::string MethodTitle(std::string_view method);

// `Post "https://host/path": cause`, the form every failed call reports.
Error CallError(std::string_view method, const boost::urls::url_view& url, Error cause);

bool IsToken(std::string_view s);

}  // namespace quelt::platform::http
