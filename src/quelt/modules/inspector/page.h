// The inspector's single page: markup, style and script in one document; the script and style
// carry the response's nonce, so nothing else on the page can run.
#pragma once

#include <string>

namespace quelt::inspector {

std::string HomePage(const std::string& nonce);

}  // namespace quelt::inspector
