#include "quelt/commands/setup_file.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/process/exit.h"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;

struct Saved {
  fs::path path;
  std::optional<std::string> content;  // none: no file was there
};

struct Setup {
  Saved config;
  Saved backup;
};
std::optional<Setup> current;

Saved snapshot(const fs::path& path) {
  Saved s{path, std::nullopt};
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return s;
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::ostringstream data;
  data << in.rdbuf();
  s.content = data.str();
  return s;
}

void putBack(const Saved& s) {
  std::error_code ec;
  if (s.content) {
    (void)platform::WriteFileAtomic(s.path, *s.content, 0600);
  } else if (fs::is_regular_file(fs::symlink_status(s.path, ec))) {
    fs::remove(s.path, ec);
  }
}

}  // namespace

void beginSetup(const fs::path& path) {
  if (current) return;
  fs::path backup = path;
  backup += ".backup";
  current = Setup{snapshot(path), snapshot(backup)};
}

void restoreSetup() {
  if (!current) return;
  putBack(current->config);
  putBack(current->backup);
  current.reset();
}

void commitSetup() {
  current.reset();
}

void failSetup(const std::string& text) {
  std::cout << text << std::flush;
  restoreSetup();
  platform::process::Exit(1);
}

}  // namespace quelt::commands
