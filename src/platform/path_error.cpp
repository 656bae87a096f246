/*
 * Builds the error for a failed file-system call from the operation, the path and the errno.
 */
#include "platform/path_error.h"

#include <cctype>

namespace quelt::platform {

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // An upper-case second letter marks an acronym, left as it is: "No such file" becomes "no such
  // file", "RPC" stays.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text += ' ';
  text += path.string();
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

}  // namespace quelt::platform
