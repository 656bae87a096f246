// HTTP status codes and their reason phrases, as the usual standard library words them; used in
// status lines and in the bodies of generated answers.
#pragma once

#include <string>

namespace quelt::platform::http {

// The reason phrase of a status code; empty for a code without one.
std::string StatusText(int code);

// The status line's reason part: StatusText, or "status code N" for an unknown code.
std::string StatusLineText(int code);

// 1xx, 204 and 304 answers carry no body.
bool BodyAllowedForStatus(int code);

}  // namespace quelt::platform::http
