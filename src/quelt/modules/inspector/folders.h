// Where the captures go: the request, response and asset folders below "inspector" in the
// configuration folder, set by Init and emptied by Close; file names built from the capture's
// tuple and the local time.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace quelt::inspector {

struct Folders {
  std::string requests;
  std::string responses;
  std::string assets;
};

Folders CaptureFolders();
void SetCaptureFolders(Folders folders);

// "2026-12-16_12:04:05.25": local date and clock, fraction of the second without trailing zeros.
std::string TimeText();
// The tuple with ":" (and anything a file name cannot hold) replaced by "-".
std::string TupleText(std::string_view tuple);

// Creates a new file with owner-only access; a name already taken gets "-2", "-3", ... before
// `suffix`. Gives the path made and the open descriptor.
struct NewFile {
  std::string path;
  int fd = -1;
};
Result<NewFile> CreateCaptureFile(const std::string& stem, const std::string& suffix);

}  // namespace quelt::inspector
