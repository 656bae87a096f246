// Generated answers as the usual standard library writes them: redirects (Location resolved
// against the request path, a small HTML note for GET), plain-text errors and "404 page not found".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace quelt::platform::http {

// Answers with `code` and a Location of `url`; a relative `url` is made absolute against the
// request's path (dot segments removed, a trailing slash kept).
boost::asio::awaitable<void> Redirect(ResponseWriter& w, const Request& r, std::string_view url,
                                      int code);

// Plain-text error answer: the text and a line break, "X-Content-Type-Options: nosniff".
boost::asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view text, int code);

// 404 "404 page not found".
boost::asio::awaitable<void> NotFound(ResponseWriter& w);

// & < > " ' as HTML entities.
std::string HtmlEscape(std::string_view text);

// Go-style path.Clean: one slash between names, no "." or ".." segments, "/" for nothing.
std::string CleanPath(std::string_view path);

}  // namespace quelt::platform::http
