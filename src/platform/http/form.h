// Form values of a request as a standard library reads them: a URL-encoded POST, PUT or PATCH
// body (capped) and the URL query, the body's values first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"

namespace quelt::platform::http {

inline constexpr std::size_t MaxFormSize = 10 << 20;

struct Values {
  std::vector<std::pair<std::string, std::string>> items;  // in the order received

  // The first value of `name`, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Form {
  Values post;  // from the body only
  Values all;   // body, then query
};

// Parses "a=1&b=2" with "+" as a blank. Every well-formed pair is kept; the error is the first
// malformed escape or semicolon separator met.
Values ParseQuery(std::string_view query, Error* firstError = nullptr);

// Reads and parses the form. The body is read at most once and put back for later readers. On a
// malformed part or a body over MaxFormSize the error is given; the values read so far are lost.
boost::asio::awaitable<Result<Form>> ParseForm(Request& r);

}  // namespace quelt::platform::http
