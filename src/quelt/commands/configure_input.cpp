/*
 * Turns console answers into numbers and reads whole files for the set-up. Both helpers report
 * failure through their return value and leave it to the caller to ask again or stop.
 */
#include "quelt/commands/configure_input.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/ascii.h"

namespace quelt::commands {

// Reads the leading number and ignores what follows: " 2) " gives 2. from_chars does not accept a
// plus sign, so one is skipped first; a number too large for int gives none.
std::optional<int> parseSelection(std::string_view line) {
  line = platform::TrimSpace(line);
  int n = 0;
  const char* begin = line.data();
  if (!line.empty() && line.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, line.data() + line.size(), n);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return n;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::generic_category().message(errno));
  std::ostringstream data;
  data << in.rdbuf();
  // An empty file sets the fail state on `data`, not on `in`, so it yields an empty text and no
  // error.
  if (in.bad()) return Error("read " + path + ": failed");
  return Result<std::string>(boost::system::in_place_value, data.str());
}

}  // namespace quelt::commands
