// What this build reports itself as to the servers, and how its release archives look: one
// table for every platform the client is built for.
#pragma once

#include <string_view>

namespace quelt::platform {

enum class ArchiveKind { TarGz, Zip };

struct Identity {
  std::string_view os;
  std::string_view arch;
  std::string_view executable;  // the executable's file name inside a release archive
  ArchiveKind archive;
};

inline constexpr Identity kLinuxAmd64{"linux", "amd64", "quelt", ArchiveKind::TarGz};
inline constexpr Identity kWindows386{"windows", "386", "quelt.exe", ArchiveKind::Zip};

#if defined(__linux__) && defined(__x86_64__)
inline constexpr Identity kPlatform = kLinuxAmd64;
#elif defined(_WIN32) && defined(_M_IX86)
inline constexpr Identity kPlatform = kWindows386;
#else
#error "no platform identity for this build target"
#endif

inline constexpr std::string_view OS = kPlatform.os;
inline constexpr std::string_view Arch = kPlatform.arch;
inline constexpr std::string_view ExecutableName = kPlatform.executable;

}  // namespace quelt::platform
