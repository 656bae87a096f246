/*
 * Builds the table on the first call and returns that same table by reference.
 */
#include "socks/filter/blockmap.h"

namespace quelt::socks::filter {

std::unordered_map<std::string, bool>& blockmap() {
  static std::unordered_map<std::string, bool> table;
  return table;
}

}  // namespace quelt::socks::filter
