// One client release as the service publishes it: what it is for and where to download it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Time;

struct Software {
  UID ID{};
  Time Created{};
  Time Modified{};
  bool Latest = false;
  bool Active = false;
  std::string Package{};
  std::string Version{};   // such as "v0.14.1"
  std::string Filename{};  // name of the downloadable file
  std::string Kind{};      // "RPM", "Debian", "Source", "Archive" or "Installer"
  std::string OS{};        // "linux", "macos", "freebsd", "openbsd" or "windows"
  std::string Arch{};      // "arm32", "arm64", "x86-32" or "x86-64"
  std::int64_t FileSize = 0;
  std::string Hash{};  // digest of the downloadable file
  std::string URL{};

  // The platform name of Arch ("386" for "x86-32"), "unknown" for one it does not know.
  std::string GOARCH() const;
  // (true, "") when usable, else (false, the reason).
  std::pair<bool, std::string> Validate() const;
};

// What a release download may be at most, and the executable unpacked from it.
inline constexpr std::size_t MaxReleaseArchiveSize = std::size_t{128} << 20;
inline constexpr std::size_t MaxReleaseExecutableSize = std::size_t{256} << 20;

// The executable unpacked from a release archive: its base name and bytes.
struct ReleaseBinary {
  std::string Name;
  std::string Data;
};

// Validates the record and downloads its URL (HTTPS only, status 200, at most
// MaxReleaseArchiveSize bytes) with a client of the platform's defaults.
boost::asio::awaitable<Result<std::string>> Fetch(Software release);
// For an "Archive" release: fetches it, checks its size and SHA-256 hash against the record
// (both required) and takes the platform's executable out of it by its fixed name.
boost::asio::awaitable<Result<ReleaseBinary>> UnpackBinary(Software release);
// The hex SHA-256 digest that a release's "hash" gives.
std::string ReleaseDigest(std::string_view data);

void toJson(Json& j, const Software& s);
Result<void> fromJson(const Json& j, Software& s);

}  // namespace quelt::ferrovane
