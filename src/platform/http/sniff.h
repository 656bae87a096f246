// Content-type detection from the first 512 bytes of a body, by the signatures browsers use
// (HTML tags, XML, PDF, images, audio and video, fonts, archives), else text or binary.
#pragma once

#include <string>
#include <string_view>

namespace quelt::platform::http {

inline constexpr std::size_t kSniffLen = 512;

// Always gives a valid type, "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace quelt::platform::http
