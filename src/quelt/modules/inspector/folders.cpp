/*
 * Holds the process-wide capture folder paths behind one mutex and builds names for the files in
 * them. Callers join folder, tuple text and time text into a stem, and file creation settles
 * clashes.
 */
#include "quelt/modules/inspector/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/format.h"

namespace quelt::inspector {
namespace {

std::mutex& foldersMutex() {
  static std::mutex m;
  return m;
}

Folders& folders() {
  static Folders f;
  return f;
}

}  // namespace

// Returns a copy, so the caller's paths stay valid when the folders are set again.
Folders CaptureFolders() {
  std::lock_guard lock(foldersMutex());
  return folders();
}

void SetCaptureFolders(Folders f) {
  std::lock_guard lock(foldersMutex());
  folders() = std::move(f);
}

std::string TimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         now - std::chrono::system_clock::from_time_t(secs))
                         .count();
  std::tm local{};
  localtime_r(&secs, &local);
  std::string clock =
      platform::Sprintf("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    std::string fraction = platform::Sprintf("%09d", static_cast<int>(nanos));
    // Nanos above 0 guarantee a digit to stop at: 5,000,000 ns gives "005000000", cut to "005".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    clock += "." + fraction;
  }
  return platform::Sprintf("%d-%02d-%02d_%s", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           clock);
}

// "a:b" and "a/b" both become "a-b", so the result is not unique.
std::string TupleText(std::string_view tuple) {
  std::string out(tuple);
  for (char& c : out)
    if (c == ':' || c == '/' || c == '\\' || c == '\0') c = '-';
  return out;
}

// O_EXCL makes the check and the creation one step; after "-100" is taken too, the error is
// returned.
Result<NewFile> CreateCaptureFile(const std::string& stem, const std::string& suffix) {
  for (int n = 1;; ++n) {
    std::string path = n == 1 ? stem + suffix : platform::Sprintf("%s-%d%s", stem, n, suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile{std::move(path), fd};
    if (errno != EEXIST || n >= 100)
      return Error("open " + path + ": " + std::generic_category().message(errno),
                   std::error_code(errno, std::generic_category()));
  }
}

}  // namespace quelt::inspector
