/*
 * Writes the Version string and a newline to standard output.
 */
#include "quelt/commands/version.h"

#include <iostream>

namespace quelt::commands {

void version(Command&, const std::vector<std::string>&) {
  std::cout << Version << '\n';
}

}  // namespace quelt::commands
