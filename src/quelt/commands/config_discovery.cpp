/*
 * Finds the configuration file: the one in the home folder wins over the defaults, which are tried
 * in their given order. findConfigPath and noConfigFoundText take the same two arguments, so the
 * error text can list the places in the order they were searched.
 */
#include "quelt/commands/config_discovery.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quelt::commands {
namespace {

// status follows links, so a link to a file counts and a dangling one does not.
bool isUsableFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace

std::optional<std::filesystem::path> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then found is null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path homeConfigPath(const std::filesystem::path& home) {
  return home / ".quelt" / "config.json";
}

std::string findConfigPath(const std::optional<std::filesystem::path>& home,
                           const std::vector<std::string>& defaults) {
  if (home) {
    auto path = homeConfigPath(*home);
    if (isUsableFile(path)) return path.string();
  }
  for (const auto& path : defaults)
    if (isUsableFile(path)) return path;
  return {};
}

std::string noConfigFoundText(const std::optional<std::filesystem::path>& home,
                              const std::vector<std::string>& defaults) {
  std::vector<std::string> looked;
  if (home) looked.push_back(homeConfigPath(*home).string());
  looked.insert(looked.end(), defaults.begin(), defaults.end());
  std::string text = "no configuration file found (looked for";
  // Three paths read "a, b and c", two read "a and b".
  for (std::size_t i = 0; i < looked.size(); ++i)
    text += (i == 0 ? " " : i + 1 == looked.size() ? " and " : ", ") + looked[i];
  return text +
         ")\nSet one up with 'quelt unmanaged configure --hostname <relay> --registration "
         "<token>' (a self-hosted relay) or 'quelt configure' (the service), or name one with "
         "--config <path>";
}

}  // namespace quelt::commands
