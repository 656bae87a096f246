// The certificate store on the file system: each key is a file below the root folder (folders
// 0700, files 0600, written atomically), and locks are files created exclusively under
// "locks/", kept fresh by their holder and taken over once they have gone stale.
#pragma once

#include <filesystem>

#include "pellory/storage.h"

namespace quelt::pellory {

// The lock protocol's timing; tests shorten it, the program keeps these values.
struct LockTiming {
  Duration refresh = std::chrono::seconds(5);  // a held lock file is rewritten this often
  Duration stale = std::chrono::seconds(10);   // a lock not refreshed for longer is abandoned
  Duration poll = std::chrono::seconds(1);     // a waiting Lock looks again this often
};

class FileStorage : public Storage {
 public:
  explicit FileStorage(std::filesystem::path path, ClockPtr clock = SystemClock(),
                       LockTiming timing = {});

  std::filesystem::path Path;

  // The file of a key below Path; a key that would lead out of Path is refused.
  Result<std::filesystem::path> Filename(std::string_view key) const;
  std::filesystem::path lockFilename(std::string_view key) const;

  asio::awaitable<Result<void>> Delete(std::string key) override;
  asio::awaitable<bool> Exists(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> List(std::string prefix,
                                                         bool recursive) override;
  asio::awaitable<Result<std::string>> Load(std::string key) override;
  asio::awaitable<Result<void>> Lock(std::string key) override;
  asio::awaitable<Result<KeyInfo>> Stat(std::string key) override;
  asio::awaitable<Result<void>> Store(std::string key, std::string value) override;
  asio::awaitable<Result<void>> Unlock(std::string key) override;
  std::string String() const override { return "FileStorage:" + Path.string(); }

 private:
  ClockPtr clock_;
  LockTiming timing_;
};

// The package's default store folder: XDG_DATA_HOME (else the home folder's .local/share)
// joined with "pellory".
std::filesystem::path dataDir();

// Creates all missing folders of `dir` with permissions 0700.
Result<void> mkdirAll(const std::filesystem::path& dir);

}  // namespace quelt::pellory
