// Small cell texts shared by the row kinds of the tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::commands {

// "--" stands for an empty value.
inline std::string orDashes(const std::string& text) {
  return text.empty() ? "--" : text;
}

inline std::string joinCells(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace quelt::commands
