// The library's filter table: text to boolean, empty at start; nothing in the program reads or
// changes it.
#pragma once

#include <string>
#include <unordered_map>

namespace quelt::socks::filter {

std::unordered_map<std::string, bool>& blockmap();

}  // namespace quelt::socks::filter
