// One client release as the service publishes it: what it is for and where to download it.
#pragma once

#include <cstdint>
#include <string>

#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Time;

struct Software {
  UID ID;
  Time Created;
  Time Modified;
  bool Latest = false;
  bool Active = false;
  std::string Package;
  std::string Version;   // such as "v0.14.1"
  std::string Filename;  // name of the downloadable file
  std::string Kind;      // "RPM", "Debian", "Source", "Archive" or "Installer"
  std::string OS;        // "linux", "macos", "freebsd", "openbsd" or "windows"
  std::string Arch;      // "arm32", "arm64", "x86-32" or "x86-64"
  std::int64_t FileSize = 0;
  std::string Hash;  // digest of the downloadable file
  std::string URL;
};

void toJson(Json& j, const Software& s);
Result<void> fromJson(const Json& j, Software& s);

}  // namespace quelt::ferrovane
