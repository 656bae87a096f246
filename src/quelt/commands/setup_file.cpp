/*
 * Undoes a set-up that fails, using copies of the configuration file and its backup held in
 * memory. beginSetup fills the single `current` record, and either commitSetup or restoreSetup
 * empties it again. The backup is simply rewritten or removed, while the configuration goes
 * through a comparison and, if someone else changed it, a merging save.
 */
#include "quelt/commands/setup_file.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/configuration.h"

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
    // symlink_status does not follow links, so a link at this path is left in place.
    fs::remove(s.path, ec);
  }
}

// The set-up's own writes are taken back as changes, under the edit lock and with the merge of
// every save: what another command wrote to the file meanwhile stays.
void putBackConfig(const Saved& s) {
  const Configuration& setup = configuration();
  if (!setup.Stored) return;  // the set-up never wrote the file
  auto lock = LockConfigurationEdits(s.path);
  if (!lock) {
    std::cout << platform::Sprintf("Error: could not restore configuration '%s' - %s\n",
                                   s.path.string(), lock.error());
    return;
  }
  // This local is the file as it stands now and hides the set-up record of the same name.
  Configuration current;
  // Untouched means that the file, decoded and encoded again, equals the JSON the set-up last
  // stored; a file that does not decode counts as touched.
  const bool untouched = vadrel::encoding::json::DecodeFile(s.path, current) &&
                         vadrel::encoding::json::ToJson(current) == *setup.Stored;
  Configuration original;
  if (s.content) {
    std::istringstream in(*s.content);
    // Old content that does not decode gives no record to merge, so its bytes are written back
    // instead.
    if (untouched || !vadrel::encoding::json::Decode(in, original)) {
      (void)platform::WriteFileAtomic(s.path, *s.content, 0600);
      return;
    }
  } else if (untouched) {
    std::error_code ec;
    fs::remove(s.path, ec);
    return;
  }
  original.ConfigPath = s.path.string();
  // With the set-up's JSON as the base, the save treats the way back to the original as this
  // record's own changes.
  original.Stored = setup.Stored;
  if (auto r = original.SaveLocked(*lock); !r)
    std::cout << platform::Sprintf("Error: could not restore configuration '%s' - %s\n",
                                   s.path.string(), r.error());
}

}  // namespace

void beginSetup(const fs::path& path) {
  // A second call keeps the first snapshot; otherwise files the set-up had already written would
  // pass for the originals.
  if (current) return;
  fs::path backup = path;
  backup += ".backup";
  current = Setup{snapshot(path), snapshot(backup)};
}

void restoreSetup() {
  if (!current) return;
  putBackConfig(current->config);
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
